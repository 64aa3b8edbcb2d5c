// PGN tokenizing on arbitrary bytes. The first byte picks where the rest is cut into
// two chunks and which moves the visitor refuses; whatever the cut, the games reported
// are the same as from one chunk. Every text handed over is valid UTF-8, every move
// token is a short run of move characters, and every game is closed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "notation/pgn.hpp"

using namespace vorlin;

namespace {

bool valid_utf8(std::string_view text) {
    std::vector<char32_t> chars;
    return fuzz::decode_all(text, chars);
}

// The annotations of any text: a clock is a number of seconds, at least 0 (infinite when
// its seconds are too many digits for a double); a mate count is whole.
void check_annotations(std::string_view text) {
    const PgnAnnotations found = read_annotations(text);
    if (found.clock) FUZZ_CHECK(*found.clock >= 0);
}

class Recorder : public PgnVisitor {
public:
    explicit Recorder(unsigned refuse_every) : refuse_every_(refuse_every) {}

    std::string log;
    int open_games = 0;

    void begin_game(std::uint64_t line, std::uint64_t) override {
        FUZZ_CHECK(open_games == 0);
        ++open_games;
        moves_ = 0;
        log += "@" + std::to_string(line);
    }
    void tag(std::string_view name, std::string_view value) override {
        FUZZ_CHECK(!name.empty() && valid_utf8(name) && valid_utf8(value));
        FUZZ_CHECK(value.find('\n') == std::string_view::npos);
        log += "[" + std::string(name) + "=" + std::string(value) + "]";
    }
    bool end_tags() override {
        log += "|";
        return true;
    }
    bool move(std::string_view san) override {
        FUZZ_CHECK(!san.empty() && san.size() <= 8);
        for (char c : san) FUZZ_CHECK(c > ' ' && static_cast<unsigned char>(c) < 0x80);
        log += " " + std::string(san);
        // Refusing a move now and then exercises the skipping after a faulty move.
        return refuse_every_ == 0 || ++moves_ % refuse_every_ != 0;
    }
    void comment(std::string_view text) override {
        FUZZ_CHECK(!text.empty() && valid_utf8(text));
        log += "{" + std::string(text) + "}";
        check_annotations(text);
    }
    void result(std::string_view marker) override {
        FUZZ_CHECK(marker == "1-0" || marker == "0-1" || marker == "1/2-1/2" || marker == "*");
        log += "=" + std::string(marker);
    }
    void error(std::string_view message) override {
        FUZZ_CHECK(open_games == 1 && !message.empty());
        log += "!" + std::string(message);
    }
    void end_game() override {
        FUZZ_CHECK(open_games == 1);
        --open_games;
        log += "\n";
    }

private:
    unsigned refuse_every_;
    unsigned moves_ = 0;
};

std::string tokenize(std::string_view text, std::size_t cut, unsigned refuse_every) {
    Recorder recorder(refuse_every);
    PgnTokenizer tokenizer(recorder, true);
    tokenizer.feed(text.substr(0, cut));
    tokenizer.feed(text.substr(cut));
    tokenizer.finish();
    FUZZ_CHECK(recorder.open_games == 0);
    return recorder.log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned refuse_every = data[0] & 7;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    check_annotations(text);  // bytes that need not be UTF-8
    const std::string whole = tokenize(text, text.size(), refuse_every);
    const std::size_t cut = text.empty() ? 0 : (data[0] >> 3) * text.size() / 31;
    fuzz::Context context([&] { return "cutting at " + std::to_string(cut); });
    FUZZ_CHECK(tokenize(text, cut, refuse_every) == whole);
    return 0;
}
