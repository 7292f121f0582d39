#include "Common/Base/PortHolder.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "Common/Base/AsciiText.h"
#include "Common/Base/PortHolderInternal.h"
#include "Common/Base/WholeFile.h"

namespace {

bool IsNumber(const char* text) {
    if (*text == '\0') {
        return false;
    }
    for (; *text != '\0'; ++text) {
        if (!platform_ascii::IsDigit(*text)) {
            return false;
        }
    }
    return true;
}

// The inode of a descriptor's link text "socket:[inode]"; 0 for anything else.
std::uint64_t SocketInodeOf(const std::string& link) {
    const std::string prefix = "socket:[";
    if (link.size() < prefix.size() + 2 || link.compare(0, prefix.size(), prefix) != 0 ||
        link.back() != ']') {
        return 0;
    }
    const std::string digits = link.substr(prefix.size(), link.size() - prefix.size() - 1);
    if (!IsNumber(digits.c_str())) {
        return 0;
    }
    return std::strtoull(digits.c_str(), nullptr, 10);
}

// Whether one of the process's descriptors is one of the sockets. A process whose descriptors
// may not be read (another user's, unless this one may read them) holds none as far as we know.
bool HoldsOneOf(const std::string& fdFolder, const std::vector<ListeningSocketEntry>& listeners) {
    DIR* folder = ::opendir(fdFolder.c_str());
    if (folder == nullptr) {
        return false;
    }
    bool holds = false;
    while (const dirent* entry = ::readdir(folder)) {
        if (!IsNumber(entry->d_name)) {
            continue;
        }
        char link[64];
        const std::string path = fdFolder + "/" + entry->d_name;
        const ssize_t length = ::readlink(path.c_str(), link, sizeof link - 1);
        if (length <= 0) {
            continue;
        }
        const std::uint64_t inode =
            SocketInodeOf(std::string(link, static_cast<std::size_t>(length)));
        for (const ListeningSocketEntry& listener : listeners) {
            if (inode != 0 && inode == listener.inode) {
                holds = true;
            }
        }
        if (holds) {
            break;
        }
    }
    ::closedir(folder);
    return holds;
}

std::string CommandName(const std::string& processFolder) {
    std::string name;  // an unreadable name stays empty
    ReadWholeFile(processFolder + "/comm", name);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) {
        name.pop_back();
    }
    return ShownProcessName(name);
}

}  // namespace

PortHolder FindPortHolderAmong(const std::vector<ListeningSocketEntry>& listeners,
                               const std::string& procRoot, std::uint32_t ownUid) {
    PortHolder holder;
    if (listeners.empty()) {
        return holder;
    }
    if (DIR* processes = ::opendir(procRoot.c_str())) {
        while (const dirent* entry = ::readdir(processes)) {
            if (!IsNumber(entry->d_name)) {
                continue;
            }
            const std::string folder = procRoot + "/" + entry->d_name;
            if (HoldsOneOf(folder + "/fd", listeners)) {
                holder.kind = PortHolder::Kind::kProcess;
                holder.pid = std::strtol(entry->d_name, nullptr, 10);
                holder.name = CommandName(folder);
                break;
            }
        }
        ::closedir(processes);
    }
    if (holder.kind == PortHolder::Kind::kProcess) {
        return holder;
    }
    for (const ListeningSocketEntry& listener : listeners) {
        if (listener.uid != ownUid) {
            holder.kind = PortHolder::Kind::kOtherUser;
            holder.uid = listener.uid;
            return holder;
        }
    }
    holder.kind = PortHolder::Kind::kThisUserNotFound;
    holder.uid = ownUid;
    return holder;
}

PortHolder FindPortHolder(const boost::asio::ip::tcp::endpoint& wanted) {
    return FindPortHolderAmong(FindListenersInProcNet(wanted), "/proc",
                               static_cast<std::uint32_t>(::geteuid()));
}
