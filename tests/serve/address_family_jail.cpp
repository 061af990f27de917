// Runs a program with socket() refused for every address family but the ones given, as a
// systemd unit's RestrictAddressFamilies= does (a seccomp filter that answers EAFNOSUPPORT):
//   address_family_jail "AF_INET AF_INET6 AF_UNIX" PROGRAM ARGUMENTS...
// For machines without a systemd to run the unit's sandbox with. x86-64 only.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::map<std::string, unsigned> kFamilies = {
    {"AF_UNIX", AF_UNIX}, {"AF_INET", AF_INET}, {"AF_INET6", AF_INET6},
    {"AF_NETLINK", AF_NETLINK}, {"AF_PACKET", AF_PACKET}};

sock_filter statement(unsigned short code, unsigned value) {
    return BPF_STMT(code, value);
}

sock_filter jump(unsigned short code, unsigned value, unsigned char ifTrue, unsigned char ifFalse) {
    return BPF_JUMP(code, value, ifTrue, ifFalse);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        (void)std::fprintf(stderr, "usage: address_family_jail \"AF_INET AF_UNIX ...\" PROGRAM [ARGS...]\n");
        return 2;
    }
    std::vector<unsigned> allowed;
    std::istringstream words(argv[1]);
    for (std::string word; words >> word;) {
        const auto found = kFamilies.find(word);
        if (found == kFamilies.end()) {
            (void)std::fprintf(stderr, "address_family_jail: unknown family %s\n", word.c_str());
            return 2;
        }
        allowed.push_back(found->second);
    }
    const auto count = static_cast<unsigned char>(allowed.size());
    std::vector<sock_filter> program = {
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, static_cast<unsigned char>(count + 2)),
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
    };
    for (unsigned char i = 0; i < count; ++i) {
        // Equal: on to the ALLOW after the refusal; else the next family.
        program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, allowed[i],
                               static_cast<unsigned char>(count - i), 0));
    }
    program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT));
    program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        (void)std::fprintf(stderr, "address_family_jail: cannot install the filter: %s\n", std::strerror(errno));
        return 3;
    }
    execv(argv[2], argv + 2);
    (void)std::fprintf(stderr, "address_family_jail: cannot run %s: %s\n", argv[2], std::strerror(errno));
    return 127;
}
