#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <ctime>

#include "wuzoim/filestore/filestore.h"

namespace wuzoim::filestore {

std::string FormatTimeRFC3339Local(Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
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
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

namespace {

using W = rapidjson::Writer<rapidjson::StringBuffer>;

void str(W& w, const char* key, const std::string& v) {
  w.Key(key);
  w.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
}

void source(W& w, const StreamSource& s) {
  w.StartObject();
  str(w, "name", s.Name);
  if (s.OptStartSeq != 0) {
    w.Key("opt_start_seq");
    w.Uint64(s.OptStartSeq);
  }
  if (s.OptStartTime) str(w, "opt_start_time", FormatTimeRFC3339Local(*s.OptStartTime));
  if (!s.FilterSubject.empty()) str(w, "filter_subject", s.FilterSubject);
  w.EndObject();
}

}  // namespace

std::string EncodeStreamInfo(const FileStreamInfo& fi) {
  const StreamConfig& c = fi.cfg;
  rapidjson::StringBuffer sb;
  W w(sb);
  w.StartObject();
  str(w, "Created", FormatTimeRFC3339Local(fi.Created));
  str(w, "name", c.Name);
  if (!c.Description.empty()) str(w, "description", c.Description);
  if (!c.Subjects.empty()) {
    w.Key("subjects");
    w.StartArray();
    for (const auto& s : c.Subjects) w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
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
  return std::string(sb.GetString(), sb.GetSize());
}

}  // namespace wuzoim::filestore
