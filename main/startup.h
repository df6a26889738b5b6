// The daemon's start-up sequence: runs on the main thread and returns the exit status.
#pragma once

#include <pthread.h>

struct ThreadSlot;

int basalt_main(int argc, char* argv[]);
int count_running_instances(const char* name);
void on_process_signal(int sig);
int thr_info_create(ThreadSlot* slot, pthread_attr_t* attr, void* (*start)(void*), void* arg);
