// System V message-queue wrappers used to announce light-sensor changes. Msg_Rsv, Msg_Send_Rsv
// and Msg_Kill are the module's too, but nothing in the camera's request path calls them: only the
// queue reader's stand-in tools/lumin-reader (Msg_Rsv) and the unit tests do.
#include "msg_util.h"

#include <cstdio>

#include <sys/ipc.h>
#include <sys/msg.h>

namespace {

// The record starts with the message type, a long: 4 bytes on the camera, 8 on a 64-bit host.
constexpr int kTypeFieldSize = static_cast<int>(sizeof(long));

} // namespace

int Msg_Init(key_t key) {
    int queue = msgget(key, 0);
    if (queue < 0) {
        queue = msgget(key, IPC_CREAT | 0666);
        std::fprintf(stderr, "Creat queue id:%d\n", queue);
    }
    std::fprintf(stderr, "queue id:%d\n", queue);
    return queue;
}

int Msg_Send(int queue, const void *record, int record_size) {
    return msgsnd(queue, record, static_cast<size_t>(record_size - kTypeFieldSize), 0);
}

int Msg_Rsv(int queue, long type, void *record, int record_size) {
    return static_cast<int>(
        msgrcv(queue, record, static_cast<size_t>(record_size - kTypeFieldSize), type, 0));
}

int Msg_Send_Rsv(int queue, long type, void *record, int record_size) {
    int sent = Msg_Send(queue, record, record_size);
    if (sent < 0)
        return sent;
    return Msg_Rsv(queue, type, record, record_size);
}

int Msg_Kill(int queue) {
    msgctl(queue, IPC_RMID, nullptr);
    std::fprintf(stderr, "Kill queue id:%d\n", queue);
    return 0;
}
