// The packet queue between the demuxer and the decoders.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
#include <libavutil/time.h>
#include <libswscale/swscale.h>
}

#include "fixtures/movie_fixture.h"
#include "options/options.h"
#include "support/run_program.h"

// ---------------------------------------------------------------------------------
// Packet queue

struct Queue {
    PacketFifo fifo = {};
    Queue() { fifoInit(&fifo); }
    ~Queue() { fifoDestroy(&fifo); }
    // Queues a packet with size bytes of payload. The stream index serves as its label, by which
    // the tests recognise it when it comes out.
    void put(int size, int streamIndex) {
        AVPacket *packet = av_packet_alloc();
        ASSERT_EQ(av_new_packet(packet, size), 0);
        packet->stream_index = streamIndex;
        ASSERT_EQ(fifoPut(&fifo, packet), 0);
        EXPECT_EQ(packet->size, 0) << "the queue takes the reference";
        // Frees only the emptied AVPacket shell; the payload's reference has moved into the queue.
        av_packet_free(&packet);
    }
};

TEST(PacketFifo, KeepsOrderAndCountsBytes) {
    Queue queue;
    queue.put(100, 1);
    queue.put(250, 2);
    queue.put(7, 3);
    EXPECT_EQ(queue.fifo.packetCount, 3);
    // 100 + 250 + 7: the queue counts payload bytes and nothing for its own bookkeeping.
    EXPECT_EQ(queue.fifo.byteSize, 357);
    AVPacket *packet = av_packet_alloc();
    for (int expected : {1, 2, 3}) {
        ASSERT_EQ(fifoGet(&queue.fifo, packet), 1);
        EXPECT_EQ(packet->stream_index, expected);
    }
    EXPECT_EQ(queue.fifo.packetCount, 0);
    EXPECT_EQ(queue.fifo.byteSize, 0);
    EXPECT_EQ(queue.fifo.firstPacket, nullptr);
    EXPECT_EQ(queue.fifo.lastPacket, nullptr);
    // Emptied and filled again: the tail is right.
    queue.put(5, 4);
    ASSERT_EQ(fifoGet(&queue.fifo, packet), 1);
    EXPECT_EQ(packet->stream_index, 4);
    av_packet_free(&packet);
}

TEST(PacketFifo, AbortedQueueYieldsNothingButKeepsItsPacketsUntilFlushed) {
    Queue queue;
    queue.put(10, 1);
    queue.put(20, 2);
    fifoAbort(&queue.fifo);
    AVPacket *packet = av_packet_alloc();
    // Two packets are waiting, yet the abort wins over them: a consumer stops at once and does not
    // drain the queue first.
    EXPECT_EQ(fifoGet(&queue.fifo, packet), -1);
    EXPECT_EQ(queue.fifo.packetCount, 2);
    fifoFlush(&queue.fifo);
    EXPECT_EQ(queue.fifo.packetCount, 0);
    EXPECT_EQ(queue.fifo.byteSize, 0);
    EXPECT_EQ(queue.fifo.abortRequest, 1) << "a flush keeps the abort";
    av_packet_free(&packet);
}

TEST(PacketFifo, AbortWakesABlockedConsumer) {
    Queue queue;
    int result = 0;
    std::thread consumer([&] {
        AVPacket *packet = av_packet_alloc();
        result = fifoGet(&queue.fifo, packet);
        av_packet_free(&packet);
    });
    // Gives the consumer time to block in fifoGet. Should the abort come first on a slow machine,
    // the result is still -1, so the test does not depend on the delay.
    SDL_Delay(50);
    fifoAbort(&queue.fifo);
    // The join puts the consumer's write to result before the read below, so a plain int is
    // enough.
    consumer.join();
    EXPECT_EQ(result, -1);
}

TEST(PacketFifo, BlockedConsumerGetsTheNextPacket) {
    Queue queue;
    int streamIndex = -1;
    std::thread consumer([&] {
        AVPacket *packet = av_packet_alloc();
        // The index stays -1 unless a packet really arrived, so an aborted or failed get cannot
        // pass for label 7.
        if (fifoGet(&queue.fifo, packet) == 1) streamIndex = packet->stream_index;
        av_packet_free(&packet);
    });
    // Long enough for the consumer to find the queue empty and wait; if it comes late, it finds
    // the packet already there and the outcome is the same.
    SDL_Delay(30);
    queue.put(10, 7);
    consumer.join();
    EXPECT_EQ(streamIndex, 7);
}
