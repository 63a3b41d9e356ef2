/*
 * Recognizes simple regex labels once and later matches them with plain string comparisons. For()
 * reduces a label to a kind and a literal, and Matches() works from those two alone. A label that
 * fits no form keeps kind kNone, for which Matches() returns false, so the caller must test kind()
 * first and use the regex engine instead.
 */
#include "config/trie_label.h"

#include <cstring>

namespace quendel {

namespace {

bool plainLiteral(const std::string& text) {
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool startsWith(const std::string& text, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  return text.size() >= n && text.compare(0, n, prefix) == 0;
}

bool endsWith(const std::string& text, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

bool keyEndsWith(const std::string& key, const std::string& tail) {
  return key.size() >= tail.size() &&
         key.compare(key.size() - tail.size(), tail.size(), tail) == 0;
}

bool keyBeginsWith(const std::string& key, const std::string& head) {
  return key.size() >= head.size() && key.compare(0, head.size(), head) == 0;
}

bool dotFree(const std::string& key, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (key[i] == '.') return false;
  }
  return true;
}

}  // namespace

LabelShortcut LabelShortcut::For(const std::string& label, uint32_t flags) {
  LabelShortcut s;
  if (flags != 0) return s;
  struct Form {
    const char* fragment;
    bool atStart;
    Kind kind;
  };
  static const Form forms[] = {
      {".*", true, Kind::kTail},          {".+?", true, Kind::kLongerTail},
      {".+?", false, Kind::kLongerHead},  {"[^.]+", true, Kind::kDotFreeTail},
      {"[^.]+", false, Kind::kDotFreeHead},
  };
  for (const Form& f : forms) {
    const std::size_t n = std::strlen(f.fragment);
    if (f.atStart ? !startsWith(label, f.fragment) : !endsWith(label, f.fragment)) continue;
    std::string rest = f.atStart ? label.substr(n) : label.substr(0, label.size() - n);
    // The rest must be free of regex syntax. ".*a.+?" passes the start test of ".*" but leaves
    // "a.+?", then the end test of ".+?" but leaves ".*a", and ends as kNone. An empty rest is
    // accepted: ".*" alone matches every key.
    if (!plainLiteral(rest)) continue;
    s.kind_ = f.kind;
    s.literal_ = std::move(rest);
    return s;
  }
  return s;
}

bool LabelShortcut::Matches(const std::string& key) const {
  const std::size_t n = literal_.size();
  switch (kind_) {
    case Kind::kTail:
      return keyEndsWith(key, literal_);
    case Kind::kLongerTail:
      return key.size() > n && keyEndsWith(key, literal_);
    case Kind::kLongerHead:
      return key.size() > n && keyBeginsWith(key, literal_);
    case Kind::kDotFreeTail:
      // The size test comes first so that key.size() - n cannot wrap. For the literal "-cdn", the
      // key "img-cdn" passes with "img" checked for dots; "a.b-cdn" fails.
      return key.size() > n && keyEndsWith(key, literal_) && dotFree(key, 0, key.size() - n);
    case Kind::kDotFreeHead:
      return key.size() > n && keyBeginsWith(key, literal_) && dotFree(key, n, key.size());
    case Kind::kNone:
      break;
  }
  return false;
}

}  // namespace quendel
