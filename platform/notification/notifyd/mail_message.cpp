// Composing a mail: the rules for addresses and header values, and the message's bytes
// (headers, then the body in base64), so that no outside text can add a header or a recipient.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "notification/notifyd/mail.h"
#include "notification/notifyd/priority.h"
#include "wlibc/base64.h"

namespace wexo::notifyd {
namespace {

// A subject beyond this is cut: it is a title, not a text.
constexpr size_t kMaxSubjectBytes = 256;

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the longest prefix of text from `from` with at most maxBytes bytes that ends
// between characters.
size_t CharsThatFit(const std::string& text, size_t from, size_t maxBytes) {
  size_t end = std::min(text.size(), from + maxBytes);
  if (end == text.size()) return end - from;
  size_t cut = end;
  while (cut > from && IsContinuation(static_cast<unsigned char>(text[cut]))) --cut;
  if (cut == from) cut = end;  // not UTF-8: any cut will do
  return cut - from;
}

std::string CrLfLines(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (text[i] == '\n') {
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string RfcDate(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm utc;
  gmtime_r(&t, &utc);
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[utc.tm_wday],
                utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

}  // namespace

bool IsPlainAddress(const std::string& address) {
  const size_t at = address.find('@');
  if (at == std::string::npos || at == 0 || at + 1 >= address.size() ||
      address.find('@', at + 1) != std::string::npos || address.size() > 254) {
    return false;
  }
  static const char kSpecials[] = " \"<>,;:()[]\\";
  return std::all_of(address.begin(), address.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && std::strchr(kSpecials, c) == nullptr;
  });
}

std::string OneLine(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return out;
}

std::string EncodeHeader(const std::string& text) {
  const std::string line = OneLine(text);
  // "Subject: " and the text within 78 characters, all printable ASCII: as it is.
  const bool plain = std::all_of(line.begin(), line.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x7F; });
  if (plain && line.size() <= 78 - 9 && line.find("=?") == std::string::npos) return line;
  // Words of at most 75 characters: 12 of markup and 60 of base64 for 45 bytes.
  std::string out;
  for (size_t at = 0; at < line.size();) {
    const size_t n = CharsThatFit(line, at, 45);
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + wlibc::Base64Encode(line.substr(at, n)) + "?=";
    at += n;
  }
  return out;
}

std::string BuildMessage(const std::string& sender, const std::string& recipient,
                         const std::string& subject, const std::string& body,
                         const std::string& messageId, int64_t date, const std::string& level) {
  const Priority priority = PriorityOf(level, 0);
  std::string cut = subject;
  if (cut.size() > kMaxSubjectBytes) cut.resize(CharsThatFit(cut, 0, kMaxSubjectBytes));
  std::string message;
  message += "Date: " + RfcDate(date) + "\r\n";
  message += "From: <" + sender + ">\r\n";
  message += "To: <" + recipient + ">\r\n";
  message += "Subject: " + EncodeHeader(cut) + "\r\n";
  message += "Message-ID: <" + messageId + ">\r\n";
  message += "MIME-Version: 1.0\r\n";
  message += "Content-Type: text/plain; charset=UTF-8\r\n";
  message += "Content-Transfer-Encoding: base64\r\n";
  message += "Auto-Submitted: auto-generated\r\n";
  message += std::string("Importance: ") + priority.importance + "\r\n";
  message += std::string("X-Priority: ") + priority.xPriority + "\r\n";
  message += "\r\n";
  const std::string encoded = wlibc::Base64Encode(CrLfLines(body));
  for (size_t at = 0; at < encoded.size(); at += 76) message += encoded.substr(at, 76) + "\r\n";
  return message;
}

}  // namespace wexo::notifyd
