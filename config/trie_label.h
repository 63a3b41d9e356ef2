// Regex labels whose whole-label match is decided without the regex engine: a literal tail or
// head around ".*", ".+?" or "[^.]+". Only labels built from those fragments and letters,
// digits, '-' and '_' qualify; for them Matches() gives exactly what a whole-key
// boost::regex_match with the default syntax gives (any byte, newline and NUL included,
// matches '.'; "[^.]" matches any byte but '.').
#pragma once

#include <cstdint>
#include <string>

namespace quendel {

class LabelShortcut {
 public:
  enum class Kind {
    kNone,            // needs the regex engine
    kTail,            // .*X     : ends with X
    kLongerTail,      // .+?X    : ends with X, at least one byte before it
    kLongerHead,      // X.+?    : begins with X, at least one byte after it
    kDotFreeTail,     // [^.]+X  : ends with X, one or more bytes other than '.' before it
    kDotFreeHead,     // X[^.]+  : begins with X, one or more bytes other than '.' after it
  };

  // The shortcut for a regex label compiled with `flags` (only 0, the default syntax, has any).
  static LabelShortcut For(const std::string& label, uint32_t flags);

  Kind kind() const { return kind_; }
  const std::string& literal() const { return literal_; }
  bool Matches(const std::string& key) const;

 private:
  Kind kind_ = Kind::kNone;
  std::string literal_;
};

}  // namespace quendel
