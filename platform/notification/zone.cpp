/*
 * Tells how many seconds a time zone is ahead of UTC at a given moment. LoadZone checks a name and
 * reads its compiled zoneinfo file; Zone::Parse turns the bytes into a sorted table of changes and
 * hands the closing text rule to ParseRule. OffsetAt searches that table, and from its last change
 * on works out the rule's two yearly changes instead. SystemZoneName finds the name the machine is
 * set to, falling back to UTC. Times are seconds since 1970 in UTC, and offsets are positive east
 * of it.
 */
#include "notification/zone.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "wlibc/wlibc.h"

namespace wexo::notification {
namespace {

constexpr char kZoneRoot[] = "/usr/share/zoneinfo/";
constexpr int64_t kDay = 86400;
// Offsets beyond a day are no zone's.
constexpr int64_t kMaxOffset = 25 * 3600;

// Reads a signed big-endian number of 4 or 8 bytes; the caller must have checked that they exist.
// Four bytes pass through int32_t to keep the sign: FF FF F1 F0 gives -3600, not 4294963696.
int64_t Big(const std::string& bytes, size_t at, int size) {
  uint64_t value = 0;
  for (int i = 0; i < size; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  if (size == 4) return static_cast<int32_t>(static_cast<uint32_t>(value));
  return static_cast<int64_t>(value);
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  // The year is taken to begin in March, so January and February belong to the year before and a
  // leap day comes last. 1970-01-01 is thus day 306 of 1969, and the sum 584388 + 135080 - 719468
  // gives 0.
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

int64_t YearOf(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters for the final day of a
  // 400-year era: day 146096 gives 145999 / 365 = 399, where 146000 would give 400.
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  // Months 10 and 11 counted from March are January and February, which belong to the next civil
  // year.
  return yearOfEra + era * 400 + (monthIndex >= 10 ? 1 : 0);
}

bool IsLeap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Rounds down where plain division rounds towards zero: one second before 1970 falls on day -1,
// not on day 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A reader of the TZ rule's text.
class RuleText {
 public:
  explicit RuleText(const std::string& text) : text_(text) {}
  bool AtEnd() const { return at_ == text_.size(); }
  bool Take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool Peek(char c) const { return at_ < text_.size() && text_[at_] == c; }
  // Skips a zone abbreviation without keeping it: three or more letters, or any non-empty text in
  // angle brackets, which is how digits and signs get in.
  bool Name() {
    if (Take('<')) {
      const size_t close = text_.find('>', at_);
      if (close == std::string::npos || close == at_) return false;
      at_ = close + 1;
      return true;
    }
    const size_t begin = at_;
    while (at_ < text_.size() && ((text_[at_] >= 'A' && text_[at_] <= 'Z') ||
                                  (text_[at_] >= 'a' && text_[at_] <= 'z'))) {
      ++at_;
    }
    return at_ - begin >= 3;
  }
  // Stops after four digits, so the value cannot overflow; a fifth is left for the next step to
  // trip over.
  bool Number(int64_t max, int64_t* out) {
    const size_t begin = at_;
    int64_t value = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9' && at_ - begin < 4) {
      value = value * 10 + (text_[at_++] - '0');
    }
    if (at_ == begin || value > max) return false;
    *out = value;
    return true;
  }
  // [+-]hh[:mm[:ss]] in seconds.
  bool Time(int64_t maxHours, int64_t* out) {
    // The sign covers the whole value: "-3:30" gives -12600.
    const bool negative = Take('-');
    if (!negative) Take('+');
    int64_t hours = 0, minutes = 0, seconds = 0;
    if (!Number(maxHours, &hours)) return false;
    if (Take(':') && (!Number(59, &minutes) || (Take(':') && !Number(59, &seconds)))) return false;
    *out = (negative ? -1 : 1) * (hours * 3600 + minutes * 60 + seconds);
    return true;
  }

 private:
  // A reference, so the text must outlive the reader.
  const std::string& text_;
  size_t at_ = 0;
};

}  // namespace

// Example: "CET-1CEST,M3.5.0,M10.5.0/3" gives 3600 and 7200, with changes on the last Sundays of
// March at 2:00 and October at 3:00. Out changes only when the whole text is accepted.
bool Zone::ParseRule(const std::string& text, Zone* out) {
  RuleText in(text);
  Rule rule;
  int64_t offset = 0;
  // The text's offsets are west of UTC.
  if (!in.Name() || !in.Time(24, &offset)) return false;
  rule.standard = -offset;
  if (!in.AtEnd()) {
    if (!in.Name()) return false;
    rule.hasDaylight = true;
    rule.daylight = rule.standard + 3600;
    if (!in.Peek(',') && !in.AtEnd()) {
      if (!in.Time(24, &offset)) return false;
      rule.daylight = -offset;
    }
    // Without a rule: the United States' of 2007, as the C library takes it.
    rule.start = {'M', 3, 2, 0, 0, 7200};
    rule.end = {'M', 11, 1, 0, 0, 7200};
    // Both changes, or neither.
    for (Rule::Change* change : {&rule.start, &rule.end}) {
      // Text that ends here keeps both default changes; ending after the start's change fails at
      // the comma below.
      if (in.AtEnd() && change == &rule.start) break;
      if (!in.Take(',')) return false;
      int64_t a = 0, b = 0, c = 0;
      if (in.Take('M')) {
        if (!in.Number(12, &a) || a < 1 || !in.Take('.') || !in.Number(5, &b) || b < 1 ||
            !in.Take('.') || !in.Number(6, &c)) {
          return false;
        }
        *change = {'M', static_cast<int>(a), static_cast<int>(b), static_cast<int>(c), 0, 7200};
      } else if (in.Take('J')) {
        // Days 1 to 365 that do not count 29 February; the plain form below runs from 0 and does
        // count it.
        if (!in.Number(365, &a) || a < 1) return false;
        *change = {'J', 0, 0, 0, static_cast<int>(a), 7200};
      } else {
        if (!in.Number(365, &a)) return false;
        *change = {'D', 0, 0, 0, static_cast<int>(a), 7200};
      }
      // Without "/" the change stays at 2:00. The hour may be negative or go up to 167, which
      // moves the change to another day.
      if (in.Take('/') && !in.Time(167, &change->seconds)) return false;
    }
  }
  // Also catches the implied hour: a standard offset of 24:30 east passes alone, but its daylight
  // offset of 91800 exceeds 90000.
  if (!in.AtEnd() || std::abs(rule.standard) > kMaxOffset || std::abs(rule.daylight) > kMaxOffset) {
    return false;
  }
  rule.present = true;
  out->rule_ = rule;
  return true;
}

bool Zone::Parse(const std::string& bytes, Zone* out) {
  constexpr size_t kHeader = 44;
  const auto counts = [&](size_t at, int64_t* n) {
    for (int i = 0; i < 6; ++i) n[i] = Big(bytes, at + 20 + 4 * i, 4);
  };
  if (bytes.size() < kHeader || bytes.compare(0, 4, "TZif") != 0) return false;
  int64_t n[6];  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  counts(0, n);
  // The bounds keep blockSize from going negative or overflowing before it is used as a position.
  for (const int64_t count : n) {
    if (count < 0 || count > 100000) return false;
  }
  // Reads n when called, so the first block must be measured before the second header's counts
  // replace it.
  const auto blockSize = [&](int timeSize) {
    return n[3] * timeSize + n[3] + n[4] * 6 + n[5] + n[2] * (timeSize + 4) + n[1] + n[0];
  };
  size_t at = kHeader;
  int timeSize = 4;
  // From version 2 on, the block with 4-byte times is skipped for a second one with 8-byte times.
  if (bytes[4] >= '2') {
    at += static_cast<size_t>(blockSize(4));
    if (bytes.size() < at + kHeader || bytes.compare(at, 4, "TZif") != 0) return false;
    counts(at, n);
    for (const int64_t count : n) {
      if (count < 0 || count > 100000) return false;
    }
    at += kHeader;
    timeSize = 8;
  }
  // This one check covers the reads of times, type indexes and types below. At least one type is
  // needed for the offset before the first change.
  if (n[4] < 1 || bytes.size() < at + static_cast<size_t>(blockSize(timeSize))) return false;
  // Filled apart from out, which stays untouched when a later check fails.
  Zone zone;
  // The block holds the times, a one-byte type index for each, then types of 6 bytes that begin
  // with the offset. Two 8-byte times put the types 18 bytes in.
  const size_t types = at + static_cast<size_t>(n[3] * timeSize + n[3]);
  const auto offsetOf = [&](int64_t type, int64_t* offset) {
    if (type >= n[4]) return false;
    *offset = Big(bytes, types + static_cast<size_t>(type) * 6, 4);
    return std::abs(*offset) <= kMaxOffset;
  };
  if (!offsetOf(0, &zone.first_)) return false;
  for (int64_t i = 0; i < n[3]; ++i) {
    const int64_t time = Big(bytes, at + static_cast<size_t>(i * timeSize), timeSize);
    int64_t offset = 0;
    const int64_t type = static_cast<unsigned char>(bytes[at + n[3] * timeSize + i]);
    if (!offsetOf(type, &offset)) return false;
    // Strictly rising times are what the binary search in OffsetAt relies on.
    if (!zone.times_.empty() && time <= zone.times_.back()) return false;
    zone.times_.push_back(time);
    zone.offsets_.push_back(offset);
  }
  if (timeSize == 8) {
    const size_t footer = at + static_cast<size_t>(blockSize(8));
    if (footer < bytes.size() && bytes[footer] == '\n') {
      const size_t end = bytes.find('\n', footer + 1);
      if (end == std::string::npos) return false;
      const std::string text = bytes.substr(footer + 1, end - footer - 1);
      // An empty rule is accepted: the last offset then holds for good.
      if (!text.empty() && !ParseRule(text, &zone)) return false;
    }
  }
  *out = std::move(zone);
  return true;
}

// Gives the UTC second of a change in one year. The offset must be the one in force just before
// it, since the rule's time is read off that clock.
int64_t Zone::ChangeAt(const Rule::Change& change, int64_t year, int64_t offset) {
  int64_t day = 0;  // days since 1970-01-01 of the change's date
  if (change.kind == 'M') {
    const int64_t first = DaysFromCivil(year, change.month, 1);
    // Sunday is 0. Adding 7 keeps the result from going negative for dates before 1970.
    const int64_t weekdayOfFirst = ((first % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday
    int64_t date = 1 + (change.weekday - weekdayOfFirst + 7) % 7 + (change.week - 1) * 7;
    static const int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Week 5 means the last one, so a date past the month's end steps back: October 2024 starts on
    // a Tuesday, and its fifth Sunday comes to 34, then 27.
    const int64_t days = kDaysIn[change.month - 1] + (change.month == 2 && IsLeap(year) ? 1 : 0);
    while (date > days) date -= 7;
    day = first + date - 1;
  } else if (change.kind == 'J') {
    // Day 60 is 1 March in every year, so from there on a leap year adds one.
    day = DaysFromCivil(year, 1, 1) + change.day - 1 +
          (IsLeap(year) && change.day >= 60 ? 1 : 0);
  } else {
    day = DaysFromCivil(year, 1, 1) + change.day;
  }
  return day * kDay + change.seconds - offset;
}

int64_t Zone::RuleOffsetAt(int64_t t) const {
  if (!rule_.hasDaylight) return rule_.standard;
  // The year is that of the local standard clock, which near New Year can differ from the UTC
  // year.
  const int64_t year = YearOf(FloorDiv(t + rule_.standard, kDay));
  // The start is on the standard clock, the end on the daylight one.
  const int64_t start = ChangeAt(rule_.start, year, rule_.standard);
  const int64_t end = ChangeAt(rule_.end, year, rule_.daylight);
  // Daylight time within the year, or (southern hemisphere) across its turn.
  const bool daylight = start < end ? (t >= start && t < end) : (t < end || t >= start);
  return daylight ? rule_.daylight : rule_.standard;
}

int64_t Zone::OffsetAt(int64_t t) const {
  if (times_.empty() || t >= times_.back()) {
    if (rule_.present) return RuleOffsetAt(t);
    return times_.empty() ? first_ : offsets_.back();
  }
  // Finds the first change after t; the one before it is in force. With changes at 100 and 200,
  // both t = 100 and t = 150 take the first offset.
  const auto after = std::upper_bound(times_.begin(), times_.end(), t);
  if (after == times_.begin()) return first_;
  return offsets_[static_cast<size_t>(after - times_.begin() - 1)];
}

bool IsZoneName(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  size_t part = 0;
  // Runs one step past the end so that the last part is checked like the others; "a//b", "/a" and
  // "a/" fail on an empty part.
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      if (i == part) return false;
      part = i + 1;
      continue;
    }
    const char c = name[i];
    if (i == part && (c == '.' || c == '-')) return false;
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
          c == '_' || c == '-' || c == '+')) {
      return false;
    }
  }
  return true;
}

bool LoadZone(const std::string& name, Zone* out) {
  if (name.empty() || name == "UTC") {
    *out = Zone();
    return true;
  }
  // Must come before the path is built: it keeps out "..", so the name cannot lead outside the
  // zone directory.
  if (!IsZoneName(name)) return false;
  size_t size = 0;
  const std::unique_ptr<char, decltype(&std::free)> read(
      WLIBCFileReadSmall((kZoneRoot + name).c_str(), &size), &std::free);
  if (read == nullptr) return false;
  // The length is passed along because the file holds zero bytes, at which a plain C string would
  // end.
  return Zone::Parse(std::string(read.get(), size), out);
}

std::string SystemZoneName() {
  size_t size = 0;
  const std::unique_ptr<char, decltype(&std::free)> read(
      WLIBCFileReadSmall("/etc/timezone", &size), &std::free);
  if (read != nullptr) {
    std::string line(read.get(), size);
    line = line.substr(0, line.find('\n'));
    if (IsZoneName(line)) return line;
  }
  char target[PATH_MAX] = {};
  // Fails when the path is not a symbolic link, which leads to "UTC". The call adds no terminator,
  // so the length decides where the target ends.
  const ssize_t length = ::readlink("/etc/localtime", target, sizeof(target) - 1);
  if (length > 0) {
    const std::string link(target, static_cast<size_t>(length));
    const size_t at = link.find("zoneinfo/");
    // 9 is the length of "zoneinfo/": "/usr/share/zoneinfo/Europe/Berlin" gives "Europe/Berlin".
    if (at != std::string::npos && IsZoneName(link.substr(at + 9))) return link.substr(at + 9);
  }
  return "UTC";
}

}  // namespace wexo::notification
