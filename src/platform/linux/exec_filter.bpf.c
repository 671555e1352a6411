// The kernel half of the program-start notices (loaded by exec_filter.cpp): every program start and process end
// on the machine is queued on a ring, in order, and a reader waiting on the ring is woken only by the start of a
// program named for the process's user or for any user, so that the other starts cost the blocker service
// nothing until it next reads. A process is named by its comm (the file name it was started under, its first 15
// bytes), compared in lower case, and its user is its real user. Only helpers open to programs of any licence
// are used.
#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>

#define COMM_BYTES 16
#define RING_BYTES (1 << 20)
#define ANY_USER 0xFFFFFFFFu  // no process runs as (uid_t)-1

// One notice on the ring, as exec_filter.cpp reads it.
enum { STARTED = 0, ENDED = 1 };
struct notice {
  __u32 pid;
  __u32 event;
};

// A name that wakes the reader, for the starts of one user's processes or of any user's.
struct wake_key {
  __u32 user;
  char comm[COMM_BYTES];
};

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, RING_BYTES);
} notices SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 16384);
  __type(key, struct wake_key);
  __type(value, __u8);
} wake_names SEC(".maps");

// Notices lost to a full ring: the reader then looks at every process.
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
} lost SEC(".maps");

// Queues a notice; it wakes the reader when asked, and whenever the ring is half full, so that a storm of
// starts is read before the ring overflows.
static void send(__u32 pid, __u32 event, int wake) {
  struct notice notice = {pid, event};
  __u64 flags = BPF_RB_NO_WAKEUP;
  if (wake || bpf_ringbuf_query(&notices, BPF_RB_AVAIL_DATA) > RING_BYTES / 2) flags = BPF_RB_FORCE_WAKEUP;
  if (bpf_ringbuf_output(&notices, &notice, sizeof notice, flags) != 0) {
    __u32 zero = 0;
    __u64 *count = bpf_map_lookup_elem(&lost, &zero);
    if (count) __sync_fetch_and_add(count, 1);
  }
}

// Process ids are the machine's own (of the first namespace), as the reader's /proc shows them.
SEC("raw_tracepoint/sched_process_exec")
int tallowen_exec(void *ctx) {
  // Set by the exec before this point; the bytes after its end are zero.
  struct wake_key key = {ANY_USER, {}};
  bpf_get_current_comm(key.comm, sizeof key.comm);
  for (int i = 0; i < COMM_BYTES; i++) {
    if (key.comm[i] >= 'A' && key.comm[i] <= 'Z') key.comm[i] += 'a' - 'A';
  }
  int wake = bpf_map_lookup_elem(&wake_names, &key) != 0;
  if (!wake) {
    key.user = (__u32)bpf_get_current_uid_gid();
    wake = bpf_map_lookup_elem(&wake_names, &key) != 0;
  }
  send(bpf_get_current_pid_tgid() >> 32, STARTED, wake);
  return 0;
}

SEC("raw_tracepoint/sched_process_exit")
int tallowen_exit(void *ctx) {
  const __u64 ids = bpf_get_current_pid_tgid();
  // A thread's end is not the process's.
  if ((__u32)ids != (__u32)(ids >> 32)) return 0;
  send(ids >> 32, ENDED, 0);
  return 0;
}

char LICENSE[] SEC("license") = "Proprietary";
