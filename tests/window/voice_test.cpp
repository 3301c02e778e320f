// Voice in the real window: a 🎤 recording from the shipped page, made with the engine's own
// recorder on the shell's microphone, reaches the service's transcription in the format the
// engine records; and in spoken-reply mode a finished reply plays without a click.
#include <glib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "loopback_server.h"

namespace pellix::window_test {
namespace {

using nlohmann::json;
using testing::CapturedRequest;
using testing::LoopbackServer;
using testing::Reply;

constexpr char kTranscript[] = "帮我看看这段代码";
constexpr char kReply[] = "好的, 这就去看。";
constexpr char kSpeechPath[] = "/files/out/reply.wav";

void put_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// One second of a quiet 440 Hz tone as 8 kHz 16-bit mono WAV: the spoken reply.
std::string tone_wav() {
  constexpr std::uint32_t rate = 8000, samples = rate;
  std::string out = "RIFF";
  put_le(out, 36 + samples * 2, 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);
  put_le(out, 1, 2);  // PCM
  put_le(out, 1, 2);  // mono
  put_le(out, rate, 4);
  put_le(out, rate * 2, 4);
  put_le(out, 2, 2);
  put_le(out, 16, 2);
  out += "data";
  put_le(out, samples * 2, 4);
  for (std::uint32_t i = 0; i < samples; ++i) {
    const double wave = std::sin(2 * std::numbers::pi * 440 * i / rate);
    put_le(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(3000 * wave)), 2);
  }
  return out;
}

Reply answer(const std::string& type, std::string body, int status = 200) {
  Reply reply;
  reply.status = status;
  reply.reason = status == 200 ? "OK" : "Not Found";
  reply.headers = {{"Content-Type", type}};
  reply.body = std::move(body);
  return reply;
}

// The service's answers by "METHOD path"; anything else is a 404.
LoopbackServer::Handler voice_service() {
  const std::map<std::string, Reply> answers = {
      {"GET /api/health",
       answer("application/json",
              json{{"ok", true}, {"service", "pellix"}, {"version", "0.1.0"}}.dump())},
      {"POST /api/voice/transcribe",
       answer("application/json", json{{"ok", true}, {"text", kTranscript}}.dump())},
      {"POST /api/voice/tts",
       answer("application/json", json{{"ok", true}, {"url", kSpeechPath}}.dump())},
      {"POST /api/chat",
       answer("text/event-stream", "data: " + json{{"delta", kReply}}.dump() + "\n\n" + "data: " +
                                       json{{"delta", ""}, {"done", true}}.dump() + "\n\n")},
      {std::string("GET ") + kSpeechPath, answer("audio/wav", tone_wav())},
  };
  return [answers](const CapturedRequest& request) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    const auto found = answers.find(request.method + " " + path);
    if (found == answers.end()) {
      return answer("application/json", json{{"error", "not found"}}.dump(), 404);
    }
    return found->second;
  };
}

std::vector<CapturedRequest> requests_to(const LoopbackServer& service, const std::string& method,
                                         const std::string& path) {
  std::vector<CapturedRequest> found;
  for (const auto& request : service.requests()) {
    if (request.method == method && request.target == path) found.push_back(request);
  }
  return found;
}

std::string decode_base64(const std::string& text) {
  gsize length = 0;
  const GCharPtr bytes(reinterpret_cast<gchar*>(g_base64_decode(text.c_str(), &length)));
  return std::string(bytes.get(), length);
}

// True once the page script `condition` (an expression) holds.
// Click 🎤, let the engine's recorder take half a second of the test microphone, click ⏹: the
// service receives one transcription in the recorder's own format and exactly its bytes, and
// the transcript lands in the composer behind what was typed.
TEST(ShippedPage, RecordingReachesTheServiceInTheEnginesFormat) {
  LoopbackServer service(voice_service());
  ShellOptions options = shipped_pages();
  options.mock_capture_devices = true;
  TestWindow w(std::move(options));
  ASSERT_TRUE(open_shipped_page(w, service.url("")));

  // Watches the page's recorder: the type it reports and every piece it delivers.
  const JsResult hooked = w.js(R"js(
    const Engine = MediaRecorder;
    window.MediaRecorder = class extends Engine {
      constructor(...args) {
        super(...args);
        window.testRecorder = this;
        window.testPieces = [];
        this.addEventListener('dataavailable', (e) => window.testPieces.push(e.data));
      }
    };
    document.getElementById('message-input').value = '请看:';
    document.getElementById('voice-btn').click();
    return true;
  )js");
  ASSERT_TRUE(hooked.ok) << hooked.error;
  ASSERT_TRUE(
      w.page_until("window.testRecorder?.state === 'recording' &&"
                   "document.getElementById('voice-btn').classList.contains('recording')"));
  // Half a second of microphone time, measured by the microphone's own clock.
  const JsResult tapped = w.js(R"js(
    const tap = new Audio();
    tap.muted = true;
    tap.srcObject = window.testRecorder.stream;
    await tap.play();
    window.testTap = tap;
    return true;
  )js");
  ASSERT_TRUE(tapped.ok) << tapped.error;
  ASSERT_TRUE(w.page_until("window.testTap.currentTime >= 0.5"));
  ASSERT_TRUE(w.js("document.getElementById('voice-btn').click(); return true;").ok);
  ASSERT_TRUE(w.page_until("document.getElementById('message-input').value !== '请看:'"));

  const JsResult r = w.js(R"js(
    const reader = new FileReader();
    const read = new Promise((done) => (reader.onload = done));
    reader.readAsDataURL(new Blob(window.testPieces));
    await read;
    const btn = document.getElementById('voice-btn');
    return { type: window.testRecorder.mimeType, recorded: reader.result.split(',')[1] ?? '',
             input: document.getElementById('message-input').value,
             status: document.getElementById('voice-status').textContent,
             button: [btn.textContent, btn.disabled] };
  )js");
  ASSERT_TRUE(r.ok) << r.error;
  const std::string type = r.value["type"];
  SCOPED_TRACE("the engine records " + type);
  EXPECT_EQ(r.value["input"], std::string("请看: ") + kTranscript);
  EXPECT_EQ(r.value["status"], "✓ 语音已填入输入框");
  EXPECT_EQ(r.value["button"], (json{"🎤", false}));

  const auto sent = requests_to(service, "POST", "/api/voice/transcribe");
  ASSERT_EQ(sent.size(), 1u);
  const json body = json::parse(sent[0].body);
  EXPECT_FALSE(type.empty());
  EXPECT_EQ(body["format"], type);
  const std::string audio = decode_base64(body["audio_base64"]);
  EXPECT_FALSE(audio.empty());
  EXPECT_EQ(body["audio_base64"], r.value["recorded"]);
  // An MP4 recording is whole: its file-type box comes first.
  if (type.rfind("audio/mp4", 0) == 0) EXPECT_EQ(audio.substr(4, 4), "ftyp");
}

// With 🔊 on, a finished reply is sent for speech and the audio from the service starts playing
// on its own: nothing in the window is clicked. The turn starts from the test's script, as from
// the Enter key; the audio starts two service answers later, when no gesture is left to lean on:
// the shell's autoplay policy is what lets it start.
TEST(ShippedPage, SpokenReplyPlaysWithoutAClick) {
  LoopbackServer service(voice_service());
  TestWindow w(shipped_pages());
  ASSERT_TRUE(open_shipped_page(w, service.url("")));
  const JsResult started = w.js(R"js(
    window.testPlayers = [];
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function () {
      window.testPlayers.push(this);
      this.addEventListener('playing', () => (this.testPlaying = true), { once: true });
      return play.call(this);
    };
    document.getElementById('voice-mode-btn').click();
    const input = document.getElementById('message-input');
    input.value = '你好';
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    return document.getElementById('voice-mode-btn').classList.contains('on');
  )js");
  ASSERT_TRUE(started.ok) << started.error;
  EXPECT_EQ(started.value, true);
  ASSERT_TRUE(w.page_until("window.testPlayers.some((p) => p.testPlaying)"))
      << w.js("return [[...document.querySelectorAll('#chat-box .bubble')].map((b) => "
              "b.textContent), window.testPlayers.map((p) => [p.src, p.networkState])];")
             .value.dump();
  // The web view's media player cannot load the shell's own scheme: the service's audio is read
  // through the passthrough and played from an object address.
  const JsResult r = w.js(R"js(
    const player = window.testPlayers.find((p) => p.testPlaying);
    return { blob: player.src.startsWith('blob:'), players: window.testPlayers.length };
  )js");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["blob"], true);
  EXPECT_EQ(r.value["players"], 1);
  const auto asked = requests_to(service, "POST", "/api/voice/tts");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(json::parse(asked[0].body)["text"], "好的, 这就去看。");
  EXPECT_FALSE(requests_to(service, "GET", kSpeechPath).empty());
}

}  // namespace
}  // namespace pellix::window_test
