// Choosing the input's streams and opening an input.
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

// Checks how an input's streams are picked, first on contexts built in memory and then on real
// files. The first test gives chooseInputStreams a format context that holds nothing but stream
// kinds, so the choice depends on codec type, disposition and the caller's rules alone. The second
// runs openInputStreams on a movie it has just written, on a missing file and on a text file, and
// compares the chosen indexes and the exact text on standard error.
TEST(InputStreams, TheFirstVideoAndAudioStreamUnderTheCallersRules) {
    // Streams by kind: V video, A audio, C cover art (a video stream holding one attached
    // picture), S subtitle.
    struct Case {
        const char *name;
        const char *streams;
        bool skipAttachedPictures, noVideo, noAudio;
        // Expected indexes into the input's stream list, -1 for a kind that is not chosen. In
        // "SAV" the subtitle is stream 0, the audio 1 and the video 2.
        int video, audio;
    };
    const Case cases[] = {
        {"audio before video", "SAV", false, false, false, 2, 1},
        {"the first of each kind", "VVAA", false, false, false, 0, 2},
        {"cover art first counts as the video", "CAV", false, false, false, 0, 1},
        {"cover art first is passed over", "CAV", true, false, false, 2, 1},
        {"cover art alone leaves no video", "AC", true, false, false, -1, 0},
        {"-vn", "VA", false, true, false, -1, 1},
        {"-an", "VA", true, false, true, 0, -1},
        {"subtitles only", "S", false, false, false, -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AVFormatContext *input = avformat_alloc_context();
        ASSERT_NE(input, nullptr);
        for (const char *kind = c.streams; *kind; kind++) {
            AVStream *stream = avformat_new_stream(input, nullptr);
            ASSERT_NE(stream, nullptr);
            // V and C both become video streams here; only the disposition set below tells them
            // apart.
            stream->codecpar->codec_type = *kind == 'A'   ? AVMEDIA_TYPE_AUDIO
                                           : *kind == 'S' ? AVMEDIA_TYPE_SUBTITLE
                                                          : AVMEDIA_TYPE_VIDEO;
            // This flag alone decides the two "CAV" cases: the video is stream 0 without the skip
            // rule and stream 2 with it.
            if (*kind == 'C') stream->disposition |= AV_DISPOSITION_ATTACHED_PIC;
        }
        InputOpenRules rules;
        rules.skipAttachedPictures = c.skipAttachedPictures;
        rules.noVideo = c.noVideo;
        rules.noAudio = c.noAudio;
        InputStreams chosen = chooseInputStreams(input, rules);
        EXPECT_EQ(chosen.video, c.video);
        EXPECT_EQ(chosen.audio, c.audio);
        // The context was never opened on an input, so it is freed, not closed; its streams go
        // with it.
        avformat_free_context(input);
    }
}

TEST(InputStreams, OpensAMovieAndSaysWhyAnInputDoesNot) {
    std::string dir = makeTempDir();
    std::string movie = dir + "/movie.mkv", notes = dir + "/notes.avi";
    std::string error;
    ASSERT_TRUE(writeMovie(audioVideoMovie(movie, 0.5), &error)) << error;
    writeFile(notes, "not a movie\n");
    struct Case {
        std::string fileName;
        bool exactOpenErrors;
        std::string message; // empty: opens
    };
    const Case cases[] = {
        {movie, false, ""},
        {dir + "/missing.mkv", false,
         dir + "/missing.mkv: I/O error occured\nUsually that means that input file is "
               "truncated and/or corrupted.\n"},
        // A text file its name calls a movie: the precise message only when asked for.
        {notes, true, notes + ": Unknown format\n"},
        {notes, false, notes + ": Error while parsing header\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fileName + (c.exactOpenErrors ? " (exact)" : ""));
        InputOpenRules rules;
        rules.exactOpenErrors = c.exactOpenErrors;
        InputStreams streams;
        // A stale index: the -1 expected after a failed open proves that openInputStreams wrote
        // the field and did not just leave it alone.
        streams.video = 7;
        // Only our messages: the library's own notes (a weak probe) are not asked about.
        int level = av_log_get_level();
        av_log_set_level(AV_LOG_QUIET);
        testing::internal::CaptureStderr();
        AVFormatContext *input = openInputStreams(c.fileName.c_str(), nullptr, rules, &streams);
        std::string printed = testing::internal::GetCapturedStderr();
        // The log level is global to the process, so it is put back before the checks and for
        // later tests.
        av_log_set_level(level);
        // An exact comparison, so the empty message also demands that a successful open prints
        // nothing.
        EXPECT_EQ(printed, c.message);
        EXPECT_EQ(input != nullptr, c.message.empty());
        if (input) {
            // The fixture's video comes first, its audio second.
            EXPECT_EQ(streams.video, 0);
            EXPECT_EQ(streams.audio, 1);
            EXPECT_EQ(input->streams[streams.video]->codecpar->codec_type, AVMEDIA_TYPE_VIDEO);
        } else {
            EXPECT_EQ(streams.video, -1);
            EXPECT_EQ(streams.audio, -1);
        }
        // After a failed open the pointer is null, which avformat_close_input accepts and ignores.
        avformat_close_input(&input);
    }
    removeTree(dir);
}
