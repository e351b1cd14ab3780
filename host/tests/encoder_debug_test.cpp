// With VESKO_ENC_DEBUG present, every codec setting and encoder event is logged, and the
// codec library's own messages reach the process log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "core/log/logs.h"
#include "host/encoder.h"
#include "platform/fake/fake_encoder.h"
#include "platform/linux/ffmpeg_encoder.h"

using namespace vesko;
using namespace std::chrono_literals;

namespace {

// Before main: the encoder reads the variable once, at its first use.
const bool debug_requested = [] { return ::setenv("VESKO_ENC_DEBUG", "", 1) == 0; }();

// Only the software encoder of one codec, whatever hardware the machine has: with both
// offered, a wish for HEVC would open libx264.
std::unique_ptr<EncoderEnumerator> software_encoders(VideoCodec only) {
    return only_encoders(only, ffmpeg_encoder_candidates(only, EncoderDevices{}));
}

class EncoderDebugLog : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(debug_requested);
        dir_ = std::filesystem::temp_directory_path() / ("vesko-encdebug-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        ::setenv("APPDATA", dir_.c_str(), 1);
        open_log_file("host.log");
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string log_text() const {
        std::ifstream in(dir_ / "vesko" / "host.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::filesystem::path dir_;
};

TEST_F(EncoderDebugLog, SettingsSubmitsAndEventsAreLogged) {
    EXPECT_TRUE(enc_debug_once());
    vesko::testing::FakeEncoderEnumerator encoders;
    encoders.add(VideoCodec::H264, std::make_shared<vesko::testing::FakeEncoderCandidate>(
                                       "Enc", "", std::make_shared<vesko::testing::FakeEncoderTransform>()));
    auto counter = std::make_shared<std::atomic<uint64_t>>(0);
    auto encoder = open_video_encoder(encoders, 0, 64, 36, 60, 20000, VideoCodec::H264, make_frame_id_counter(),
                                      counting_frame_sink(counter), std::make_shared<EncoderStats>());
    ASSERT_TRUE(encoder);
    ASSERT_TRUE(encoder->wait_for_credit(5s));
    static const std::vector<uint8_t> planes(64 * 36 * 3 / 2);
    Nv12Picture picture{planes.data(), planes.data() + 64 * 36, 64, 64, 64, 36, nullptr};
    ASSERT_TRUE(encoder->shared->submit(picture, 1000));
    encoder_shutdown(std::move(*encoder));

    const std::string log = log_text();
    for (const char* line :
         {"] codecapi LowLatencyMode set=None now=1\n", "] codecapi RateControlMode set=None now=0\n",
          "] codecapi MeanBitRate set=None now=20000000\n", "] codecapi GopSize set=None now=36000\n",
          "] codecapi BPictureCount set=None now=0\n", "] codecapi ForceKeyFrame set=None now=1\n",
          "] enc submit t=10000 at ", "] enc event 601 at ", "] enc event 602 at "}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

TEST_F(EncoderDebugLog, RefusedSettingsAndLibraryMessagesAreLogged) {
    const auto hevc_encoders = software_encoders(VideoCodec::Hevc);
    const auto h264_encoders = software_encoders(VideoCodec::H264);
    auto counter = std::make_shared<std::atomic<uint64_t>>(0);
    auto encoder = open_video_encoder(*hevc_encoders, 0, 320, 240, 30, 2000, VideoCodec::Hevc, make_frame_id_counter(),
                                      counting_frame_sink(counter), std::make_shared<EncoderStats>());
    ASSERT_TRUE(encoder) << fmt::format("{:#}", encoder.error());
    encoder->set_mean_bitrate(1'000'000);
    encoder_shutdown(std::move(*encoder));
    auto h264 = open_video_encoder(*h264_encoders, 0, 320, 240, 30, 2000, VideoCodec::H264, make_frame_id_counter(),
                                   counting_frame_sink(counter), std::make_shared<EncoderStats>());
    ASSERT_TRUE(h264);
    encoder_shutdown(std::move(*h264));

    const std::string log = log_text();
    EXPECT_NE(log.find("] codecapi MeanBitRate set=Some(libx265 cannot change its bitrate while streaming) "
                       "now=2000000\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("] [libx264 @ "), std::string::npos) << log;
}

}  // namespace
