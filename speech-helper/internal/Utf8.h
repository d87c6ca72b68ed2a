#pragma once
// Text that may hold broken UTF-8 (a parser's quote of the bytes it rejected) made safe
// for a JSON string: every ill-formed sequence becomes U+FFFD.

#include <string>
#include <string_view>

namespace QuorvalenSpeechHelper::internal {

std::string validUtf8(std::string_view text);

}  // namespace QuorvalenSpeechHelper::internal
