// The control protocol between launchctl and the user's launchd stand-in: a request is its
// arguments, each ended by a NUL; the answer is launchctl's exit status as decimal text and a
// newline. Standing for launchctl's "print" and "bootstrap" of a gui/<uid> domain.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavlen::launchd {

// Bounds the daemon reads a request within.
inline constexpr size_t kMaxRequest = 4096;
// launchctl's answer when no daemon answers.
inline constexpr int kNoDaemon = 3;

std::vector<uint8_t> encodeRequest(const std::vector<std::string>& args);
// nullopt unless the bytes are one or more arguments, each ended by a NUL, within kMaxRequest.
std::optional<std::vector<std::string>> decodeRequest(std::span<const uint8_t> bytes);

std::string encodeReply(int status);
// nullopt unless the bytes are a decimal status from 0 to 255 and a newline.
std::optional<int> decodeReply(std::span<const uint8_t> bytes);

// Asks the daemon of this user's domain, in this process: the status it answers, or kNoDaemon.
int ask(const std::vector<std::string>& args);

}  // namespace tavlen::launchd
