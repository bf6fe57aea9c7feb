/*
 * Reads and changes the rows of `devices` and keeps a device version per user in step with them.
 * AddDevice, UpdateDevice and RemoveDevice check their arguments first, then open a transaction
 * that reads and locks the user's `device_ver`, changes the device row and stores the counter plus
 * one. The row and the counter therefore change together or not at all. The lookups run outside
 * such a transaction and leave the counter alone.
 */
#include "morvela/model/internal.h"

namespace morvela::model {
namespace {

using internal::Plain;
using internal::Wrap;

// The columns a caller may name in UpdateDevice. The key columns, the version and the times are
// left out because the operations set those themselves.
constexpr std::string_view kDeviceFields[] = {"content",     "online",   "proxy_id", "dev_name",
                                              "app_version", "app_udid", "platform", "login_time"};

class customDevicesModel final : public internal::ConnModel<DevicesModel, Devices> {
 public:
  using ConnModel::ConnModel;

  Result<Devices> FindOneByUserAddrMid(const std::string& userAddr,
                                       const std::string& mid) override {
    return def_->FindOneByUnique({userAddr, mid});
  }

  // Inserts the device or, when its unique key exists already, overwrites that row, so a repeated
  // call is not an error. The caller's d is changed too: d.Version is set before the insert runs
  // and keeps that value even if the transaction then fails.
  Error AddDevice(Devices& d) override {
    if (d.UserAddr.empty()) return Plain("userAddr cannot be empty");
    if (d.Mid.empty()) return Plain("mid cannot be empty");
    // Used for the counter row and for the `u_time` of an overwritten row. A newly inserted row
    // takes both of its times from d, as the caller filled them.
    int64_t now = internal::NowMillis();
    return conn().Transact([&](sql::Session& s) -> Error {
      auto ver = DeviceVersion(s, d.UserAddr);
      if (!ver) return ver.error();
      d.Version = *ver + 1;
      // The arguments follow the placeholders: 13 for the insert, then 10 for the update part.
      // `c_time` is missing from the update part, so an existing row keeps its creation time. A
      // new column has to be added to both column lists and to both runs of arguments.
      auto res = s.Exec(
          "insert into `devices` (`user_addr`,`mid`,`content`,`online`,`proxy_id`,`dev_name`,"
          "`app_version`,`app_udid`,`platform`,`login_time`,`version`,`c_time`,`u_time`) "
          "values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) on duplicate key update `content` = ?, "
          "`online` = ?, `proxy_id` = ?, `dev_name` = ?, `app_version` = ?, `app_udid` = ?, "
          "`platform` = ?, `login_time` = ?, `version` = ?, `u_time` = ?",
          {d.UserAddr,   d.Mid,      d.Content,   d.Online,    d.ProxyId, d.DevName,
           d.AppVersion, d.AppUdid,  d.Platform,  d.LoginTime, d.Version, d.CTime,
           d.UTime,      d.Content,  d.Online,    d.ProxyId,   d.DevName, d.AppVersion,
           d.AppUdid,    d.Platform, d.LoginTime, d.Version,   now});
      if (!res) return Wrap("failed to insert device", res.error());
      // With a stored `device_ver` of 7, the row was written with version 8 and 8 is stored here.
      return StoreVersion(s, d.UserAddr, d.Version, now);
    });
  }

  // Changes the named columns of one existing device. Unlike AddDevice it creates nothing: a
  // missing row ends in an error, and the user's counter then stays as it was.
  Error UpdateDevice(const std::string& userAddr, const std::string& mid,
                     const Updates& updates) override {
    if (userAddr.empty()) return Plain("userAddr cannot be empty");
    if (mid.empty()) return Plain("mid cannot be empty");
    if (updates.empty()) return Plain("updates cannot be empty");
    sql::Args args;
    // Builds the assignments and collects their values in args; a field outside kDeviceFields is
    // refused here, before a transaction is opened.
    auto set = internal::SetList(updates, kDeviceFields, &args);
    if (!set) return set.error();
    int64_t now = internal::NowMillis();
    return conn().Transact([&](sql::Session& s) -> Error {
      if (Error err = Exists(s, userAddr, mid)) return err;
      auto ver = DeviceVersion(s, userAddr);
      if (!ver) return ver.error();
      // Working on a copy keeps args as SetList filled it, so the values appended below belong to
      // this run of the callback alone.
      sql::Args all = args;
      // The order matters: the values of the set list come first, then version and time, then the
      // two key values of the where clause.
      all.insert(all.end(), {*ver + 1, now, userAddr, mid});
      auto res = s.Exec("update `devices` set " + *set +
                            ", `version` = ?, `u_time` = ? where `user_addr` = ? and `mid` = ?",
                        all);
      if (!res) return Wrap("failed to update device", res.error());
      if (res->rowsAffected == 0) return Plain("device not found");
      return StoreVersion(s, userAddr, *ver + 1, now);
    });
  }

  // Deletes the row outright, so no device row carries the new version afterwards. The raised
  // counter in `user_versions` is what remains of the removal.
  Error RemoveDevice(const std::string& userAddr, const std::string& mid) override {
    if (userAddr.empty()) return Plain("userAddr cannot be empty");
    if (mid.empty()) return Plain("mid cannot be empty");
    int64_t now = internal::NowMillis();
    return conn().Transact([&](sql::Session& s) -> Error {
      if (Error err = Exists(s, userAddr, mid)) return err;
      auto ver = DeviceVersion(s, userAddr);
      if (!ver) return ver.error();
      auto res =
          s.Exec("delete from `devices` where `user_addr` = ? and `mid` = ?", {userAddr, mid});
      if (!res) return Wrap("failed to delete device", res.error());
      if (res->rowsAffected == 0) return Plain("device not found");
      return StoreVersion(s, userAddr, *ver + 1, now);
    });
  }

  // The query has no order by, so callers must not rely on the order of the devices.
  Result<std::vector<Devices>> FindDevicesByUserAddr(const std::string& userAddr) override {
    if (userAddr.empty()) return platform::error::Fail("userAddr cannot be empty");
    return internal::QueryList(conn(), table(),
                               "select " + devicesRows + " from `devices` where `user_addr` = ?",
                               {userAddr});
  }

 private:
  // Turns a failed lookup into a "device not found" error that also carries the cause.
  // UpdateDevice and RemoveDevice call it before they lock the counter, so an unknown device ends
  // the transaction before anything is written.
  Error Exists(sql::Session& s, const std::string& userAddr, const std::string& mid) {
    auto row = s.QueryRow(
        "select " + devicesRows + " from `devices` where `user_addr` = ? and `mid` = ? limit 1",
        {userAddr, mid});
    return row ? Error() : Wrap("device not found", row.error());
  }

  // Locked until the transaction ends, so concurrent changes never share a version.
  Result<int64_t> DeviceVersion(sql::Session& s, const std::string& userAddr) {
    auto v = internal::ReadCounter(
        s, "select `device_ver` from `user_versions` where `user_addr` = ? limit 1 for update",
        {userAddr});
    if (!v) return platform::error::Fail(Wrap("failed to get device version", v.error()));
    return v;
  }

  // Must run in the same transaction as DeviceVersion, with the number derived from its result;
  // outside the lock taken there, two changes could store the same number.
  Error StoreVersion(sql::Session& s, const std::string& userAddr, int64_t ver, int64_t now) {
    auto res =
        s.Exec("update `user_versions` set `device_ver` = ?, `u_time` = ? where `user_addr` = ?",
               {ver, now, userAddr});
    return res ? Error() : Wrap("failed to update device version", res.error());
  }
};

}  // namespace

Result<std::shared_ptr<DevicesModel>> NewDevicesModel(std::shared_ptr<sql::DB> conn,
                                                      const CacheConf& c, const Options& opts) {
  return internal::Build<customDevicesModel, DevicesModel>(conn, c, opts, DevicesTable());
}

}  // namespace morvela::model
