/*
 * Writes a stream's settings as compact JSON, with times as RFC 3339 text. EncodeStreamInfo goes
 * through the settings in a fixed order and hands them to a small writer, which appends to one
 * string and places the commas itself. The writer does not check its caller: each opening needs
 * its close, and each object member needs its key first.
 */
#include <fmt/format.h>

#include <ctime>
#include <vector>

#include "wuzoim/filestore/filestore.h"

namespace wuzoim::filestore {

std::string FormatTimeRFC3339Local(Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division rounds toward zero, so times before 1970 can leave a negative fraction. A quarter
  // second before the epoch gives 0 and -250000000, which becomes second -1 and 750000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs--;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm;
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padded to nine digits before the trailing zeros go, so 50000000 ns becomes .05 and not .5.
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  // The offset in force at that moment, daylight saving included; any zone at offset zero is
  // written as Z.
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is kept apart because division and remainder of a negative offset would both come out
  // negative: -12600 seconds is written as -03:30.
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

namespace {

// Compact JSON text, written the way the files of earlier versions were (no spaces, control
// characters, quotes and backslashes escaped, everything else as is). Debian's RapidJSON writer
// does pointer arithmetic on a null stack, so it is not used here.
class W {
 public:
  void StartObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void StartArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view k) {
    String(k);
    out_ += ':';
    // Set only after String has run, since String calls Value, which would use the flag up on the
    // key itself.
    afterKey_ = true;
  }
  void String(std::string_view v) {
    Value();
    out_ += '"';
    // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, do not count as below 0x20
    // and pass through unchanged.
    for (unsigned char c : v) {
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default:
          if (c < 0x20) {
            out_ += fmt::format("\\u{:04X}", c);
          } else {
            out_ += static_cast<char>(c);
          }
      }
    }
    out_ += '"';
  }
  void Int64(int64_t v) {
    Value();
    out_ += std::to_string(v);
  }
  void Uint64(uint64_t v) {
    Value();
    out_ += std::to_string(v);
  }
  void Bool(bool v) {
    Value();
    out_ += v ? "true" : "false";
  }
  const std::string& Text() const { return out_; }

 private:
  // Before a value: a comma unless it is the first of its container or follows its key.
  void Value() {
    // The comma before a member was already placed by its key, so the value after the key adds
    // none. In {"a":1,"b":2} the comma comes from writing "b".
    if (afterKey_) {
      afterKey_ = false;
    } else if (!first_.empty()) {
      if (!first_.back()) out_ += ',';
      first_.back() = false;
    }
  }
  void Open(char c) {
    // Must run before the push: the comma belongs to the outer container, and the new one starts
    // with nothing in it.
    Value();
    out_ += c;
    first_.push_back(true);
  }
  void Close(char c) {
    // The outer container needs no update, as Open has already counted this one among its values.
    first_.pop_back();
    out_ += c;
  }

  std::string out_;
  // One entry per open container, true until its first value is written; empty at the top level,
  // where no comma is due.
  std::vector<bool> first_;
  bool afterKey_ = false;
};

void str(W& w, const char* key, const std::string& v) {
  w.Key(key);
  w.String(v);
}

void source(W& w, const StreamSource& s) {
  w.StartObject();
  str(w, "name", s.Name);
  if (s.OptStartSeq != 0) {
    w.Key("opt_start_seq");
    w.Uint64(s.OptStartSeq);
  }
  // Presence decides here, not the value, so a start time at the epoch is still written.
  if (s.OptStartTime) str(w, "opt_start_time", FormatTimeRFC3339Local(*s.OptStartTime));
  if (!s.FilterSubject.empty()) str(w, "filter_subject", s.FilterSubject);
  w.EndObject();
}

}  // namespace

// Fields under a condition are left out when zero, false or empty; the others are written
// regardless, so an unset age limit still shows as "max_age":0. Durations are written as their
// plain tick count, with no unit.
std::string EncodeStreamInfo(const FileStreamInfo& fi) {
  const StreamConfig& c = fi.cfg;
  W w;
  w.StartObject();
  str(w, "Created", FormatTimeRFC3339Local(fi.Created));
  str(w, "name", c.Name);
  if (!c.Description.empty()) str(w, "description", c.Description);
  if (!c.Subjects.empty()) {
    w.Key("subjects");
    w.StartArray();
    for (const auto& s : c.Subjects) w.String(s);
    w.EndArray();
  }
  auto i64 = [&](const char* k, int64_t v) {
    w.Key(k);
    w.Int64(v);
  };
  auto flag = [&](const char* k, bool v) {
    w.Key(k);
    w.Bool(v);
  };
  i64("retention", c.Retention);
  i64("max_consumers", c.MaxConsumers);
  i64("max_msgs", c.MaxMsgs);
  i64("max_bytes", c.MaxBytes);
  i64("max_age", c.MaxAge.count());
  i64("max_msgs_per_subject", c.MaxMsgsPer);
  if (c.MaxMsgSize != 0) i64("max_msg_size", c.MaxMsgSize);
  i64("discard", c.Discard);
  i64("storage", c.Storage);
  i64("num_replicas", c.Replicas);
  if (c.NoAck) flag("no_ack", true);
  if (!c.Template.empty()) str(w, "template_owner", c.Template);
  if (c.Duplicates.count() != 0) i64("duplicate_window", c.Duplicates.count());
  if (c.Mirror) {
    w.Key("mirror");
    source(w, *c.Mirror);
  }
  if (!c.Sources.empty()) {
    w.Key("sources");
    w.StartArray();
    for (const auto& s : c.Sources) source(w, s);
    w.EndArray();
  }
  if (c.FirstSeq != 0) {
    w.Key("first_seq");
    w.Uint64(c.FirstSeq);
  }
  flag("allow_direct", c.AllowDirect);
  flag("mirror_direct", c.MirrorDirect);
  if (c.DiscardNewPer) flag("discard_new_per_subject", true);
  flag("sealed", c.Sealed);
  flag("deny_delete", c.DenyDelete);
  flag("deny_purge", c.DenyPurge);
  flag("allow_rollup_hdrs", c.AllowRollup);
  flag("allow_msg_ttl", c.AllowMsgTTL);
  if (c.SubjectDeleteMarkerTTL.count() != 0) {
    i64("subject_delete_marker_ttl", c.SubjectDeleteMarkerTTL.count());
  }
  if (!c.Metadata.empty()) {
    w.Key("metadata");
    w.StartObject();
    for (const auto& [k, v] : c.Metadata) str(w, k.c_str(), v);
    w.EndObject();
  }
  w.EndObject();
  return w.Text();
}

}  // namespace wuzoim::filestore
