// The packet queue between the demultiplexing thread and one decoder.
#include "engine/engine.h"

void fifoInit(PacketFifo *queue) {
    queue->firstPacket = nullptr;
    queue->lastPacket = nullptr;
    queue->packetCount = 0;
    queue->byteSize = 0;
    queue->abortRequest = 0;
    queue->flushes = 0;
    queue->mutex = SDL_CreateMutex();
    queue->cond = SDL_CreateCond();
}

int fifoPut(PacketFifo *queue, AVPacket *packet) {
    // A node keeps its own reference: the demuxer's buffers may be reused at the next read.
    PacketNode *node = static_cast<PacketNode *>(av_malloc(sizeof(PacketNode)));
    if (!node) {
        av_packet_unref(packet);
        return -1;
    }
    node->packet = av_packet_alloc();
    if (!node->packet) {
        av_free(node);
        av_packet_unref(packet);
        return -1;
    }
    if (packet->buf || !packet->data) {
        av_packet_move_ref(node->packet, packet);
    } else if (av_packet_ref(node->packet, packet) < 0) {
        // Data the packet does not own must be copied before the demuxer moves on.
        av_packet_free(&node->packet);
        av_free(node);
        av_packet_unref(packet);
        return -1;
    } else {
        av_packet_unref(packet);
    }
    node->next = nullptr;

    SDL_LockMutex(queue->mutex);
    if (queue->lastPacket)
        queue->lastPacket->next = node;
    else
        queue->firstPacket = node;
    queue->lastPacket = node;
    queue->packetCount += 1;
    queue->byteSize += node->packet->size;
    SDL_CondSignal(queue->cond);
    SDL_UnlockMutex(queue->mutex);
    return 0;
}

void queueEndMarker(PacketFifo *queue) {
    // No data and no size: the decoder threads send it as the drain request.
    AVPacket *marker = av_packet_alloc();
    if (!marker) return;
    fifoPut(queue, marker);
    av_packet_free(&marker);
}

int fifoGet(PacketFifo *queue, AVPacket *packet) {
    unsigned flushes = 0;
    return fifoGetCounted(queue, packet, &flushes);
}

int fifoGetCounted(PacketFifo *queue, AVPacket *packet, unsigned *flushes) {
    int result = -1;
    SDL_LockMutex(queue->mutex);
    for (;;) {
        // Abort first: an aborted queue yields nothing even while it still holds packets.
        if (queue->abortRequest) break;
        PacketNode *node = queue->firstPacket;
        if (node) {
            queue->firstPacket = node->next;
            if (!queue->firstPacket) queue->lastPacket = nullptr;
            queue->packetCount -= 1;
            queue->byteSize -= node->packet->size;
            av_packet_unref(packet);
            av_packet_move_ref(packet, node->packet);
            av_packet_free(&node->packet);
            av_free(node);
            *flushes = queue->flushes;
            result = 1;
            break;
        }
        SDL_CondWait(queue->cond, queue->mutex);
    }
    SDL_UnlockMutex(queue->mutex);
    return result;
}

void fifoFlush(PacketFifo *queue) {
    if (!queue->mutex) return;
    SDL_LockMutex(queue->mutex);
    PacketNode *node = queue->firstPacket;
    while (node) {
        PacketNode *next = node->next;
        av_packet_free(&node->packet);
        av_free(node);
        node = next;
    }
    queue->firstPacket = nullptr;
    queue->lastPacket = nullptr;
    queue->packetCount = 0;
    queue->byteSize = 0;
    queue->flushes += 1;
    SDL_UnlockMutex(queue->mutex);
}

void fifoAbort(PacketFifo *queue) {
    if (!queue->mutex) return;
    SDL_LockMutex(queue->mutex);
    queue->abortRequest = 1;
    SDL_CondSignal(queue->cond);
    SDL_UnlockMutex(queue->mutex);
}

void fifoDestroy(PacketFifo *queue) {
    fifoFlush(queue);
    SDL_DestroyMutex(queue->mutex);
    SDL_DestroyCond(queue->cond);
    queue->mutex = nullptr;
    queue->cond = nullptr;
}
