// Thin wrappers over System V message queues. Record sizes count the whole record, the message
// type included; the queue calls are handed the size of the data alone.
#pragma once

#include <sys/types.h>

// Opens the queue of the key, creating it with mode 0666 when it does not exist yet; returns its
// identifier or -1. Reports both steps on standard error.
int Msg_Init(key_t key);
// msgsnd of the record; 0, or -1 with errno set. Waits while the queue is full.
int Msg_Send(int queue, const void *record, int record_size);
// msgrcv of the first message of the type (as msgrcv reads types); data bytes received, or -1.
int Msg_Rsv(int queue, long type, void *record, int record_size);
// Sends the record, then receives the answer of the type into it; -1 at once when the send fails.
int Msg_Send_Rsv(int queue, long type, void *record, int record_size);
// Removes the queue; 0 always.
int Msg_Kill(int queue);
