// Registers COUNT instances of a DNS-SD service type, each with a TXT `id` of its own, says
// "established" once Avahi has established them all, and keeps them until it is killed: a crowded
// network for the tests that look for one computer among many. The daemon takes at most 32
// entries in one entry group, so they go in groups of kPerGroup.
//
//   pemrok-test-decoys TYPE PORT COUNT

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <stdio.h>
#include <stdlib.h>

enum { kPerGroup = 25 };

static int groupsLeft = 0;

static void onGroup(AvahiEntryGroup* group, AvahiEntryGroupState state, void* user) {
    (void)group;
    (void)user;
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        if (--groupsLeft == 0) {
            printf("established\n");
            fflush(stdout);
        }
        break;
    case AVAHI_ENTRY_GROUP_COLLISION:
    case AVAHI_ENTRY_GROUP_FAILURE:
        fprintf(stderr, "the decoys could not be registered\n");
        exit(1);
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s TYPE PORT COUNT\n", argv[0]);
        return 2;
    }
    const char* type = argv[1];
    const int port = atoi(argv[2]);
    const int count = atoi(argv[3]);
    AvahiSimplePoll* poll = avahi_simple_poll_new();
    int error = 0;
    AvahiClient* client = avahi_client_new(avahi_simple_poll_get(poll), 0, NULL, NULL, &error);
    if (!client) {
        fprintf(stderr, "no Avahi daemon: %s\n", avahi_strerror(error));
        return 1;
    }
    AvahiEntryGroup* group = NULL;
    groupsLeft = (count + kPerGroup - 1) / kPerGroup;
    for (int i = 0; i < count; ++i) {
        if (i % kPerGroup == 0) {
            if (group && avahi_entry_group_commit(group) < 0) {
                fprintf(stderr, "cannot commit: %s\n", avahi_strerror(avahi_client_errno(client)));
                return 1;
            }
            group = avahi_entry_group_new(client, onGroup, NULL);
        }
        char name[64];
        char id[64];
        snprintf(name, sizeof name, "Decoy %03d", i);
        // Valid UUIDs, none of them a computer's.
        snprintf(id, sizeof id, "id=DEC0DEC0-0000-4000-8000-%012d", i);
        if (avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, 0, name, type,
                                          NULL, NULL, (uint16_t)port, "v=1", id, NULL) < 0) {
            fprintf(stderr, "cannot add %s: %s\n", name,
                    avahi_strerror(avahi_client_errno(client)));
            return 1;
        }
    }
    if (avahi_entry_group_commit(group) < 0) {
        fprintf(stderr, "cannot commit: %s\n", avahi_strerror(avahi_client_errno(client)));
        return 1;
    }
    avahi_simple_poll_loop(poll);
    return 0;
}
