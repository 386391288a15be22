#pragma once
// pthread_main_np: 1 on the process's main thread (the one that ran main),
// 0 on any other.
int pthread_main_np();
