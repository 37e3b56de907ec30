// The mail queue's file operations of each system, behind the Os methods of
// the same names (see platform/os.h). Internal to platform/.
#ifndef BRINDLEPORT_PLATFORM_QUEUE_FILES_H_
#define BRINDLEPORT_PLATFORM_QUEUE_FILES_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/os.h"

namespace brindleport {

std::unique_ptr<StagedFile> CreateQueueStagedFile(const std::string& directory);
std::unique_ptr<LockedFile> TryLockQueueFile(const std::string& path);
std::optional<std::vector<std::string>> ListQueueDirectory(const std::string& directory);
bool RemoveQueueFile(const std::string& path);
bool MakeQueueDirectory(const std::string& path);

}  // namespace brindleport

#endif  // BRINDLEPORT_PLATFORM_QUEUE_FILES_H_
