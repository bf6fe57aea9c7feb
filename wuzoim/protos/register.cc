/*
 * Fills the record registry with the ten schema files of this package, in file-name order, with
 * the types of each file entered before the file itself.
 */
#include "wuzoim/protos/register.h"

#include <mutex>

#include "wuzoim/protos/cluster_info.rec.h"
#include "wuzoim/protos/common_data.rec.h"
#include "wuzoim/protos/data.rec.h"
#include "wuzoim/protos/device.rec.h"
#include "wuzoim/protos/group_info.rec.h"
#include "wuzoim/protos/group_raft.rec.h"
#include "wuzoim/protos/media.rec.h"
#include "wuzoim/protos/sync_data.rec.h"
#include "wuzoim/protos/task_info.rec.h"
#include "wuzoim/protos/usermessage.rec.h"

namespace wuzoim::protos {

void RegisterRecords() {
  static std::once_flag once;
  // Concurrent callers wait here until the first one has finished, so the registry is complete
  // whenever this function returns. Calls placed in another order would change the registration
  // order that the registry test compares.
  std::call_once(once, [] {
    RegisterTypesClusterInfo();
    RegisterFileClusterInfo();
    RegisterTypesCommonData();
    RegisterFileCommonData();
    RegisterTypesData();
    RegisterFileData();
    RegisterTypesDevice();
    RegisterFileDevice();
    RegisterTypesGroupInfo();
    RegisterFileGroupInfo();
    RegisterTypesGroupRaft();
    RegisterFileGroupRaft();
    RegisterTypesMedia();
    RegisterFileMedia();
    RegisterTypesSyncData();
    RegisterFileSyncData();
    RegisterTypesTaskInfo();
    RegisterFileTaskInfo();
    RegisterTypesUsermessage();
    RegisterFileUsermessage();
  });
}

}  // namespace wuzoim::protos
