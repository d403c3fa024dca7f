// Times the reading of 1 MiB bridge messages of several shapes, the many-keys one among them,
// against the plainest shape of the same size (one long string). Prints one line per shape:
// name, bytes, best milliseconds of the rounds, and the ratio to the plain one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/bridge/bridge_message.hpp"

using namespace tarvik;

namespace {

// Each shape is filled to the limit itself, the largest text the reader takes, so the times
// compare shapes and not sizes.
constexpr std::size_t kSize = kBridgeMessageLimit;

// {"id":1,"command":"x","args":{ <body> }} padded with spaces to exactly kSize bytes.
std::string message(const std::string& args_body) {
    // The wrapper takes 32 bytes, which is why the builders leave 64 free. A body that is too long
    // is not cut: the text would just pass kSize, and best_ms looks for that refusal.
    std::string text = "{\"id\":1,\"command\":\"x\",\"args\":{" + args_body + "}}";
    if (text.size() < kSize) {
        text.append(kSize - text.size(), ' ');
    }
    return text;
}

// The running number keeps the keys distinct, so no duplicate ends the read early. At 1 MiB this
// gives about 96,000 members.
std::string many_keys() {
    std::string body;
    for (int i = 0;; ++i) {
        std::string member = "\"k" + std::to_string(i) + "\":0";
        if (body.size() + member.size() + 64 > kSize) {
            break;
        }
        body += (i ? "," : "") + member;
    }
    return message(body);
}

std::string one_string() {
    // The member adds 6 bytes and the wrapper 32, so 26 spaces of padding follow.
    return message("\"s\":\"" + std::string(kSize - 64, 'x') + "\"");
}

std::string long_array() {
    std::string items;
    while (items.size() + 64 < kSize) {
        items += items.empty() ? "1" : ",1";
    }
    return message("\"a\":[" + items + "]");
}

std::string nested() {
    std::string body = "\"n\":";
    std::string inner;
    for (int i = 0; inner.size() + 200 < kSize; ++i) {
        inner += std::string(i ? "," : "") + "{\"a\":[1,2,{\"b\":\"c\"}],\"d\":{\"e\":null}}";
    }
    return message(body + "[" + inner + "]");
}

// The keys share their first 200 letters and differ only in the number at the end, so comparing
// two of them has to walk the whole common part.
std::string long_keys() {
    std::string body;
    for (int i = 0;; ++i) {
        std::string member = "\"" + std::string(200, 'k') + std::to_string(i) + "\":0";
        if (body.size() + member.size() + 64 > kSize) {
            break;
        }
        body += (i ? "," : "") + member;
    }
    return message(body);
}

double best_ms(const std::string& text, int rounds) {
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        auto request = parse_bridge_request(text);
        auto ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        // A message refused for its size is not read through, and its time would look excellent;
        // the run stops instead.
        if (request.error.find("too large") != std::string::npos) {
            std::fprintf(stderr, "message over the limit\n");
            std::exit(2);
        }
        // The smallest time is the one least disturbed by other work on the machine.
        best = std::min(best, ms);
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    struct Shape {
        const char* name;
        std::string text;
    };
    std::vector<Shape> shapes = {{"one-string", one_string()},
                                 {"many-keys", many_keys()},
                                 {"long-keys", long_keys()},
                                 {"long-array", long_array()},
                                 {"nested", nested()}};
    // The one-string shape must stay first in the list, as its time divides the others. The loop
    // times it again, so its own ratio can differ a little from 1.
    double plain = best_ms(shapes[0].text, rounds);
    for (const auto& shape : shapes) {
        double ms = best_ms(shape.text, rounds);
        std::printf("%-11s %8zu bytes %9.2f ms  x%.1f\n", shape.name, shape.text.size(), ms,
                    ms / plain);
    }
    return 0;
}
