#pragma once
// How the end of a connection reads in its one log line. A peer that goes without a word (it resets the connection,
// ends its stream, a TLS peer without its close notification, or is gone when we write) is an ordinary end, whatever
// stage it comes at.

#include <optional>
#include <string>
#include <system_error>

namespace jx {

// True when `error` says only that the peer went away.
bool isPeerGone(const std::error_code& error);

// What follows "closed" in the end's log line: nothing for an orderly end (none) or the peer's end of its stream,
// ": the peer went away (<reason>)" for another peer gone, ": <reason>" for an end of ours (a deadline, a full queue,
// a broken protocol).
std::string endReason(const std::optional<std::error_code>& error);

}  // namespace jx
