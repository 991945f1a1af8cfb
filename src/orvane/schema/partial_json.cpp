/*
 * Reads streamed JSON one byte at a time with a state machine and grows a value tree in place.
 * Append passes the bytes to Feed, which picks the string, number, literal or structural step by
 * mode_; BeginValue and AddSlot put nodes into the tree, and EndValue sets the mode that follows.
 * Input the machine cannot follow goes through SwitchToRescan, which gives up the tree for a parse
 * of the whole text. Settle closes each nonempty Append: it brings a cut number into the tree and
 * derives state and error from the mode, so the members agree only once it has run.
 */
#include "orvane/schema/partial_json.h"

#include <utility>

#include "base/utf8.h"

namespace pelto::orvane::schema {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A byte that stands for itself inside a string (backticks may close a fence).
bool IsPlainStringByte(char c) {
  auto u = static_cast<unsigned char>(c);
  // The bytes left out are those that change FeedString's state: controls, quotes, backslashes,
  // backticks and the parts of UTF-8 sequences.
  return u >= 0x20 && u < 0x80 && c != '"' && c != '\\' && c != '`';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of a UTF-8 sequence that `lead` opens, or 0 when it opens none.
std::size_t Utf8Need(unsigned char lead) {
  // 0xC0 and 0xC1 could only open overlong forms, and leads above 0xF4 would pass U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Strict number grammar: 0 start, 1 after "-", 2 a leading zero, 3 integer digits,
// 4 after ".", 5 fraction digits, 6 after "e", 7 after the exponent's sign, 8 exponent
// digits. Gives the next state, or -1 when `c` cannot continue the number.
int NumberStep(int state, char c) {
  bool digit = c >= '0' && c <= '9';
  bool exp = c == 'e' || c == 'E';
  switch (state) {
    // "-0.5E+3" runs through states 1, 2, 4, 5, 6, 7, 8. "01" stops at the 1, because state 2
    // takes no digit.
    case 0: return c == '-' ? 1 : c == '0' ? 2 : digit ? 3 : -1;
    case 1: return c == '0' ? 2 : digit ? 3 : -1;
    case 2: return c == '.' ? 4 : exp ? 6 : -1;
    case 3: return digit ? 3 : c == '.' ? 4 : exp ? 6 : -1;
    case 4: return digit ? 5 : -1;
    case 5: return digit ? 5 : exp ? 6 : -1;
    case 6: return (c == '+' || c == '-') ? 7 : digit ? 8 : -1;
    case 7: return digit ? 8 : -1;
    case 8: return digit ? 8 : -1;
    default: return -1;
  }
}

// Repairer::Number gathers the same bytes into one token, so FeedNumber must not end a number in
// front of one of them.
bool IsNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// What a cut number already says: trailing ".", "e", and signs dropped.
std::string_view TrimCutNumber(std::string_view t) {
  // "12.5e-" becomes "12.5", and a lone "-" becomes empty, which FlushNumber takes as no value
  // yet.
  while (!t.empty() && (t.back() == '.' || t.back() == 'e' || t.back() == 'E' || t.back() == '+' || t.back() == '-'))
    t.remove_suffix(1);
  return t;
}

// Deeper than this, the whole text is parsed again each time instead: the cap of the
// JSON reader then decides, and no deep tree of ours needs care.
constexpr std::size_t kMaxTreeDepth = 256;

constexpr std::size_t kLinearKeySearch = 16;

}  // namespace

PartialJsonParser::PartialJsonParser() = default;

const Json& PartialJsonParser::Value() const {
  static const Json kNull;
  if (state_ != ParseState::kSuccessful && state_ != ParseState::kRepaired) return kNull;
  // After the switch root_ is null and the result of the last whole parse counts.
  return mode_ == Mode::kRescan ? rescan_value_ : root_;
}

void PartialJsonParser::Append(std::string_view delta) {
  if (delta.empty()) return;
  text_.append(delta);
  for (std::size_t i = 0; i < delta.size(); ++i) {
    // text_ already holds the whole piece: Settle parses it in rescan mode, and after a closed
    // fence it no longer matters.
    if (mode_ == Mode::kRescan || mode_ == Mode::kFenceClosed) break;
    // A pending escape, UTF-8 sequence or high surrogate gives the next byte another meaning, so
    // those bytes must go through FeedString.
    if (mode_ == Mode::kString && escape_ == 0 && utf8_need_ == 0 && !high_surrogate_) {
      // Plain characters of a string go in as one run.
      std::size_t end = i;
      while (end < delta.size() && IsPlainStringByte(delta[end])) ++end;
      if (end > i) {
        tick_run_ = 0;
        AppendToString(delta.substr(i, end - i));
        // The loop's ++i then lands on the first byte after the run.
        i = end - 1;
        continue;
      }
    }
    Feed(delta[i]);
  }
  Settle();
}

void PartialJsonParser::Feed(char c) {
  switch (mode_) {
    case Mode::kStart:
      if (IsBlank(c)) return;
      if (c == '{' || c == '[') return BeginValue(c);
      if (c == '`') {
        fenced_ = true;
        fence_ticks_ = 1;
        mode_ = Mode::kFenceTicks;
        return;
      }
      return SwitchToRescan();
    case Mode::kFenceTicks:
      if (c != '`') return SwitchToRescan();
      if (++fence_ticks_ == 3) mode_ = Mode::kFenceInfo;
      return;
    case Mode::kFenceInfo:
      if (c == '\n') mode_ = Mode::kBodyStart;
      return;
    case Mode::kBodyStart:
      if (IsBlank(c)) return;
      if (c == '{' || c == '[') return BeginValue(c);
      return SwitchToRescan();
    case Mode::kString:
      return FeedString(c);
    case Mode::kNumber:
      return FeedNumber(c);
    case Mode::kLiteral:
      if (token_.size() < literal_.size() && c == literal_[token_.size()]) {
        token_ += c;
        // A literal ends at its last letter, without waiting for the next byte as a number must.
        if (token_.size() == literal_.size()) EndValue();
        return;
      }
      return SwitchToRescan();
    case Mode::kDone:
      // The tree stays as it is, but Settle now reports kRepaired instead of kSuccessful.
      if (!IsBlank(c)) trailing_ = true;
      return;
    case Mode::kFenceClosed:
    case Mode::kRescan:
      return;
    default:
      return FeedStructural(c);
  }
}

void PartialJsonParser::FeedStructural(char c) {
  if (IsBlank(c)) return;
  // The first nonblank byte uses the flag up, so "]" is accepted right after "[" but "[1,]" leads
  // to a rescan.
  const bool first = first_in_container_;
  first_in_container_ = false;
  switch (mode_) {
    case Mode::kValue:
      if (first && c == ']') break;
      return BeginValue(c);
    case Mode::kKey:
      if (c == '"') {
        // A key reaches the tree only when its value begins, so a text cut at {"a": 1, "b still
        // reads as {"a": 1}.
        key_.clear();
        string_is_key_ = true;
        string_slot_ = nullptr;
        escape_ = 0;
        tick_run_ = 0;
        mode_ = Mode::kString;
        return;
      }
      if (first && c == '}') break;
      return SwitchToRescan();
    case Mode::kColon:
      if (c != ':') return SwitchToRescan();
      mode_ = Mode::kValue;
      return;
    case Mode::kAfterValue:
      if (c == ',') {
        mode_ = stack_.back().object ? Mode::kKey : Mode::kValue;
        return;
      }
      if (c == (stack_.back().object ? '}' : ']')) break;
      return SwitchToRescan();
    default:
      return SwitchToRescan();
  }
  // A closer that matches the open container.
  if (c != (stack_.back().object ? '}' : ']')) return SwitchToRescan();
  // Pop first: EndValue looks at the stack to tell whether an outer container goes on or the whole
  // value is complete.
  stack_.pop_back();
  EndValue();
}

void PartialJsonParser::BeginValue(char c) {
  if (c == '{' || c == '[') {
    if (stack_.size() >= kMaxTreeDepth) return SwitchToRescan();
    Json* node = nullptr;
    if (stack_.empty()) {
      root_ = c == '{' ? Json::object() : Json::array();
      node = &root_;
    } else {
      node = AddSlot(c == '{' ? Json::object() : Json::array());
    }
    // The node pointer holds while the frame is open, because the parent takes no further member
    // until this one closes and so its storage does not move.
    stack_.push_back(Frame{.node = node, .object = c == '{', .keys = {}});
    first_in_container_ = true;
    mode_ = c == '{' ? Mode::kKey : Mode::kValue;
    ++version_;
    return;
  }
  if (stack_.empty()) return SwitchToRescan();
  if (c == '"') {
    string_slot_ = AddSlot(Json(""));
    string_is_key_ = false;
    escape_ = 0;
    tick_run_ = 0;
    mode_ = Mode::kString;
    ++version_;
    return;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    token_.assign(1, c);
    // Without this, the second 1 in "[1,1]" would equal the text flushed last and FlushNumber
    // would add no slot for it.
    flushed_token_.clear();
    number_state_ = NumberStep(0, c);
    // Null means that the number is not in the tree yet, so "[-" reads as an empty array.
    scalar_slot_ = nullptr;
    mode_ = Mode::kNumber;
    return;
  }
  if (c == 't' || c == 'f' || c == 'n') {
    // A cut literal already reads as the whole word.
    literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
    token_.assign(1, c);
    scalar_slot_ = AddSlot(c == 't' ? Json(true) : c == 'f' ? Json(false) : Json(nullptr));
    mode_ = Mode::kLiteral;
    ++version_;
    return;
  }
  SwitchToRescan();
}

// Puts a value into the innermost open container, under key_ if that is an object. The pointer
// returned holds only until the next value is added there, which may move the storage.
Json* PartialJsonParser::AddSlot(Json value) {
  Frame& top = stack_.back();
  if (!top.object) {
    top.node->push_back(std::move(value));
    return &top.node->back();
  }
  // A repeated key keeps its first place and takes the new value, as the reader does.
  // The ordered map looks keys up one by one: small objects are searched so too, large
  // ones through an index so that adding a member stays cheap.
  auto& members = static_cast<Json::object_t::Container&>(top.node->get_ref<Json::object_t&>());
  std::optional<std::size_t> found;
  if (members.size() < kLinearKeySearch) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].first == key_) {
        found = i;
        break;
      }
    }
  } else {
    if (top.keys.empty()) {
      for (std::size_t i = 0; i < members.size(); ++i) top.keys.emplace(members[i].first, i);
    }
    if (auto it = top.keys.find(key_); it != top.keys.end()) found = it->second;
  }
  if (found) {
    members[*found].second = std::move(value);
    return &members[*found].second;
  }
  // An empty index means that the object is still small. The size is read before the insertion, so
  // it is the new member's position.
  if (!top.keys.empty()) top.keys.emplace(key_, members.size());
  members.emplace_back(key_, std::move(value));
  return &members.back().second;
}

void PartialJsonParser::EndValue() {
  mode_ = stack_.empty() ? Mode::kDone : Mode::kAfterValue;
}

void PartialJsonParser::AppendToString(std::string_view bytes) {
  // Key bytes leave the version alone, since they do not show in the value yet.
  if (string_is_key_) {
    key_.append(bytes);
    return;
  }
  string_slot_->get_ref<std::string&>().append(bytes);
  ++version_;
}

void PartialJsonParser::AppendCodePoint(std::uint32_t cp) {
  std::string bytes;
  base::AppendRune(bytes, static_cast<char32_t>(cp));
  AppendToString(bytes);
}

void PartialJsonParser::FeedString(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (utf8_need_ > 0) {
    if ((u & 0xC0) != 0x80) return SwitchToRescan();
    utf8_ += c;
    if (utf8_.size() < utf8_need_) return;
    // The lead and the continuation bits alone let through forms such as E0 80 80, so the finished
    // sequence is checked as a whole.
    if (base::Utf8SequenceLength(utf8_, 0) != utf8_need_) return SwitchToRescan();
    AppendToString(utf8_);
    utf8_.clear();
    utf8_need_ = 0;
    return;
  }
  if (escape_ == 1) {
    escape_ = 0;
    if (c == 'u') {
      escape_ = 2;
      hex_ = 0;
      return;
    }
    if (high_surrogate_) return SwitchToRescan();
    char out = 0;
    switch (c) {
      case '"': out = '"'; break;
      case '\\': out = '\\'; break;
      case '/': out = '/'; break;
      case 'b': out = '\b'; break;
      case 'f': out = '\f'; break;
      case 'n': out = '\n'; break;
      case 'r': out = '\r'; break;
      case 't': out = '\t'; break;
      default: return SwitchToRescan();
    }
    return AppendToString(std::string_view(&out, 1));
  }
  if (escape_ >= 2) {
    int v = HexValue(c);
    if (v < 0) return SwitchToRescan();
    hex_ = hex_ * 16 + static_cast<std::uint32_t>(v);
    // escape_ climbs from 2 to 6 over the four hex digits, and the code unit is complete at 6.
    if (++escape_ < 6) return;
    escape_ = 0;
    const bool high = hex_ >= 0xD800 && hex_ <= 0xDBFF;
    const bool low = hex_ >= 0xDC00 && hex_ <= 0xDFFF;
    if (high_surrogate_) {
      if (!low) return SwitchToRescan();
      std::uint32_t cp = 0x10000 + ((*high_surrogate_ - 0xD800) << 10) + (hex_ - 0xDC00);
      high_surrogate_.reset();
      return AppendCodePoint(cp);
    }
    if (low) return SwitchToRescan();
    if (high) {
      high_surrogate_ = hex_;
      return;
    }
    return AppendCodePoint(hex_);
  }
  if (high_surrogate_ && c != '\\') return SwitchToRescan();
  if (c == '\\') {
    escape_ = 1;
    tick_run_ = 0;
    return;
  }
  if (c == '"') {
    if (string_is_key_) {
      mode_ = Mode::kColon;
    } else {
      string_slot_ = nullptr;
      EndValue();
    }
    return;
  }
  if (u < 0x20) return SwitchToRescan();
  if (u >= 0x80) {
    utf8_need_ = Utf8Need(u);
    if (utf8_need_ == 0) return SwitchToRescan();
    utf8_.assign(1, c);
    tick_run_ = 0;
    return;
  }
  if (c == '`') {
    if (fenced_ && ++tick_run_ == 3) {
      // The fence closes here, inside the string: the value is what came before it.
      if (string_is_key_) {
        key_.resize(key_.size() - 2);
      } else {
        auto& s = string_slot_->get_ref<std::string&>();
        // Two of the three backticks were already appended and the third was not: "cut``" shrinks
        // from 5 bytes to 3, "cut".
        s.resize(s.size() - 2);
        ++version_;
      }
      mode_ = Mode::kFenceClosed;
      return;
    }
  } else {
    tick_run_ = 0;
  }
  AppendToString(std::string_view(&c, 1));
}

// True in the states where the text so far is a whole number; "1." (4) and "1e+" (7) still need a
// digit.
bool PartialJsonParser::NumberMayEnd() const {
  return number_state_ == 2 || number_state_ == 3 || number_state_ == 5 || number_state_ == 8;
}

void PartialJsonParser::FeedNumber(char c) {
  int next = NumberStep(number_state_, c);
  if (next >= 0) {
    number_state_ = next;
    token_ += c;
    return;
  }
  // A number character that does not fit, as in "01" or "1-2", is no end of the number.
  if (IsNumberChar(c) || !NumberMayEnd()) return SwitchToRescan();
  FlushNumber(true);
  // The reader may refuse the number, and EndValue would then overwrite the rescan mode.
  if (mode_ == Mode::kRescan) return;
  EndValue();
  // The byte that ended the number is a token of its own, such as "," or "]", and still has to be
  // read.
  FeedStructural(c);
}

void PartialJsonParser::FlushNumber(bool final) {
  std::string_view said = final ? std::string_view(token_) : TrimCutNumber(token_);
  // Going from "12" to "12." says nothing new, so the number is neither parsed again nor counted
  // as a change.
  if (said.empty() || said == flushed_token_) return;
  auto value = base::ParseJson(said);
  if (!value) return SwitchToRescan();
  if (scalar_slot_ == nullptr) {
    scalar_slot_ = AddSlot(std::move(*value));
  } else {
    *scalar_slot_ = std::move(*value);
  }
  flushed_token_.assign(said);
  ++version_;
}

void PartialJsonParser::SwitchToRescan() {
  mode_ = Mode::kRescan;
  // The frames and slots point into root_, so they must go together with it. Nothing leaves
  // kRescan again.
  stack_.clear();
  root_ = Json();
  string_slot_ = nullptr;
  scalar_slot_ = nullptr;
}

void PartialJsonParser::FailFromReference(bool cache) {
  // Within one mode the error stays the same, so a long fence line costs one whole parse and not
  // one per Append.
  if (cache && phase_error_cached_ && error_mode_ == mode_) return;
  PartialResult r = ParsePartialJSON(text_);
  error_ = r.error;
  phase_error_cached_ = cache;
  error_mode_ = mode_;
}

void PartialJsonParser::Settle() {
  // This comes before the switch on the mode because a refused number changes the mode to kRescan.
  if (mode_ == Mode::kNumber) FlushNumber(false);
  const ParseState before = state_;
  switch (mode_) {
    case Mode::kRescan: {
      PartialResult r = ParsePartialJSON(text_);
      state_ = r.state;
      rescan_value_ = std::move(r.value);
      error_ = std::move(r.error);
      ++version_;
      return;
    }
    case Mode::kStart:
    case Mode::kFenceTicks:
    case Mode::kFenceInfo:
    case Mode::kBodyStart:
      // Nothing of the value yet: the reason is the same until the mode changes.
      if (text_.empty()) {
        state_ = ParseState::kUndefined;
        error_.reset();
      } else {
        FailFromReference(/*cache=*/true);
        state_ = ParseState::kFailed;
      }
      break;
    default:
      phase_error_cached_ = false;
      // Half of a surrogate pair at the cut is dropped, as the repair drops it: the value
      // is the string before it.
      error_.reset();
      // Only a complete value with no fence and nothing but blanks around it is strict JSON; a cut
      // one counts as repaired.
      state_ = mode_ == Mode::kDone && !fenced_ && !trailing_ ? ParseState::kSuccessful : ParseState::kRepaired;
      break;
  }
  // Changes to the value were counted where they happened; this counts a change of state alone, as
  // when the last "}" arrives.
  if (state_ != before) ++version_;
}

const Json* ObjectSnapshots::Offer(ParseState state, const Json& value) {
  if (state != ParseState::kSuccessful && state != ParseState::kRepaired) return nullptr;
  if (ValidateAgainstSchema(value, *schema_)) return nullptr;
  if (last_ && JsonEqual(*last_, value)) return nullptr;
  // A copy is kept because the parser goes on changing its own value in place; the comparison
  // above and the returned pointer both need one that stands still.
  last_ = value;
  return &*last_;
}

}  // namespace pelto::orvane::schema
