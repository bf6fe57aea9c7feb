/*
 * Fills one shared table from process code to text, for codes 3000 to 3008. Since LoadOrStore
 * keeps an entry that is present, a second registration changes nothing; a lookup of 3009 to 3012
 * finds no text.
 */
#include "storage/process_code.h"

namespace storage {

utils::SyncMap<int, std::string> message;

void RegisterProcessCodeTexts() {
  message.LoadOrStore(ProcessCodeShareFileIndexFail, "分享索引信息失败");
  message.LoadOrStore(ProcessCodeFileChunkNoExist, "文件块不存在");
  message.LoadOrStore(ProcessCodeUploadTimeOut, "上传超时");
  message.LoadOrStore(ProcessCodeGetStorageFail, "获取存储节点失败");
  message.LoadOrStore(ProcessCodeStorageSpaceFull, "存储空间已满");
  message.LoadOrStore(ProcessCodeNetExceptional, "网络异常");
  message.LoadOrStore(ProcessCodeDicedStreamFail, "切片异常");
  message.LoadOrStore(ProcessCodeOwnerSaveFail, "所属者保存失败");
  message.LoadOrStore(ProcessCodeFileInfoSaveFail, "文件信息保存失败");
}

}  // namespace storage
