// DNS service discovery of the scan service through the system's Avahi daemon.
#include "announcer.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <mutex>

namespace tovarin::tvscand {

// Keeps one service entry registered with the Avahi daemon and puts it back after name collisions
// and daemon restarts. The public methods only record what is wanted and then call publishNow,
// which does nothing until the client is running. Avahi's callbacks drive the rest: a running
// client publishes, a collision renames and publishes again, and a failed client is replaced by a
// new one. These fields are shared with Avahi's poll thread, so once it runs they are touched only
// there or with the poll locked. Nothing is recorded before start() has created the poll.
struct Announcer::State {
    std::function<void(const std::string&)> log;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    bool wanted = false;
    Announcement what;
    std::string name;         // the name in use (after collisions)
    bool toldMissing = false; // "no daemon" is said once

    // The log function often runs on the poll thread, and otherwise with the poll locked. It must
    // not call publish() or withdraw(), which take that lock.
    void say(const std::string& text) const
    {
        if (log)
            log(text);
    }

    // Called on the poll thread (or with the poll locked).
    void publishNow()
    {
        // Nothing is lost by returning here: the wish stays recorded, and clientChanged calls
        // again once the client is running.
        if (client == nullptr || avahi_client_get_state(client) != AVAHI_CLIENT_S_RUNNING)
            return;
        // Resetting comes before the check of wanted, because this is what takes the old entry off
        // the network on a withdrawal. The emptied group is kept and filled again.
        if (group != nullptr)
            avahi_entry_group_reset(group);
        if (!wanted)
            return;
        if (group == nullptr)
            group = avahi_entry_group_new(client, &State::groupChanged, this);
        if (group == nullptr) {
            say("cannot announce the scanner: " + std::string(avahi_strerror(avahi_client_errno(client))));
            return;
        }
        const char* fqdn = avahi_client_get_host_name_fqdn(client);
        const std::string host = fqdn != nullptr ? fqdn : "localhost";
        AvahiStringList* txt = nullptr;
        for (const auto& [key, value] : what.txt) {
            std::string v = value;
            for (auto at = v.find("{host}"); at != std::string::npos; at = v.find("{host}"))
                v.replace(at, 6, host);
            txt = avahi_string_list_add_pair(txt, key.c_str(), v.c_str());
        }
        // The name is empty only after a new publish(); otherwise an alternative chosen earlier is
        // kept, even across a daemon restart.
        if (name.empty())
            name = what.name;
        const AvahiIfIndex index = what.interfaceIndex < 0 ? AVAHI_IF_UNSPEC : what.interfaceIndex;
        // The null domain and host leave both to the daemon, which uses its defaults.
        int r = avahi_entry_group_add_service_strlst(group, index, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                     name.c_str(), "_uscan._tcp", nullptr, nullptr, what.port, txt);
        // The group has taken its own copy of the list, so it is freed here before any of the
        // exits below.
        avahi_string_list_free(txt);
        // A clash with a service on the same daemon is reported at once; one with another host
        // arrives later through groupChanged.
        if (r == AVAHI_ERR_COLLISION) {
            rename();
            return;
        }
        // A successful commit only starts the registration. The "announced" note waits for the
        // established state in groupChanged.
        if (r >= 0)
            r = avahi_entry_group_commit(group);
        if (r < 0)
            say("cannot announce the scanner: " + std::string(avahi_strerror(r)));
    }

    // Avahi derives the next name to try, so "Scanner" becomes "Scanner #2" and then "Scanner #3".
    // Together with publishNow this repeats until a name is accepted.
    void rename()
    {
        char* alternative = avahi_alternative_service_name(name.c_str());
        say("the name \"" + name + "\" is taken on the network; announcing as \"" + alternative + "\"");
        name = alternative;
        avahi_free(alternative);
        publishNow();
    }

    static void groupChanged(AvahiEntryGroup* g, AvahiEntryGroupState s, void* data)
    {
        auto* self = static_cast<State*>(data);
        // Avahi can call this from inside avahi_entry_group_new, before publishNow has stored the
        // result, so the pointer is taken from the argument.
        self->group = g;
        if (s == AVAHI_ENTRY_GROUP_ESTABLISHED)
            self->say("announced as \"" + self->name + "\" (_uscan._tcp, port " + std::to_string(self->what.port) + ")");
        else if (s == AVAHI_ENTRY_GROUP_COLLISION)
            self->rename();
    }

    static void clientChanged(AvahiClient* c, AvahiClientState s, void* data)
    {
        auto* self = static_cast<State*>(data);
        // The first call can come from inside avahi_client_new, before connect() has its result,
        // and publishNow needs the client by then.
        self->client = c;
        switch (s) {
        case AVAHI_CLIENT_S_RUNNING:
            // Lets the note about a missing daemon appear again if the daemon is lost later.
            self->toldMissing = false;
            self->publishNow();
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host name is not settled in these states, so the entry is taken down until the
            // client runs again.
            if (self->group != nullptr)
                avahi_entry_group_reset(self->group);
            break;
        case AVAHI_CLIENT_CONNECTING:
            if (!self->toldMissing)
                self->say("no Avahi daemon is running: serving without announcing the scanner (it is "
                          "announced once the daemon starts)");
            self->toldMissing = true;
            break;
        case AVAHI_CLIENT_FAILURE:
            // The daemon went away: start over, waiting for it to come back.
            self->group = nullptr;
            // Freeing the client also frees its groups, which is why the group pointer is only
            // cleared above.
            avahi_client_free(c);
            self->client = nullptr;
            self->connect();
            break;
        }
    }

    void connect()
    {
        int error = 0;
        // With the no-fail flag a missing daemon is not an error: the client waits in the
        // connecting state until one appears.
        client = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL, &State::clientChanged, this,
                                  &error);
        if (client == nullptr)
            say("cannot use Avahi: " + std::string(avahi_strerror(error)));
    }
};

Announcer::Announcer(std::function<void(const std::string&)> log) : state_(std::make_unique<State>())
{
    state_->log = std::move(log);
}

// The poll thread is stopped first, so no callback can run while the client is being freed. The
// poll goes last because the client is attached to it.
Announcer::~Announcer()
{
    if (state_->poll != nullptr) {
        avahi_threaded_poll_stop(state_->poll);
        if (state_->client != nullptr)
            avahi_client_free(state_->client); // frees its groups
        avahi_threaded_poll_free(state_->poll);
    }
}

bool Announcer::start()
{
    state_->poll = avahi_threaded_poll_new();
    if (state_->poll == nullptr)
        return false;
    avahi_threaded_poll_lock(state_->poll);
    // The client is created before the poll thread starts. If that fails it is only logged, and
    // the result of start() depends on the poll alone.
    state_->connect();
    avahi_threaded_poll_unlock(state_->poll);
    return avahi_threaded_poll_start(state_->poll) >= 0;
}

void Announcer::publish(const Announcement& what)
{
    if (state_->poll == nullptr)
        return;
    avahi_threaded_poll_lock(state_->poll);
    state_->what = what;
    state_->wanted = true;
    // Forgets any alternative name, so the new announcement is first tried under its own.
    state_->name.clear();
    state_->publishNow();
    avahi_threaded_poll_unlock(state_->poll);
}

void Announcer::withdraw()
{
    if (state_->poll == nullptr)
        return;
    avahi_threaded_poll_lock(state_->poll);
    // With this cleared, publishNow stops right after emptying the group.
    state_->wanted = false;
    state_->publishNow();
    avahi_threaded_poll_unlock(state_->poll);
}

} // namespace tovarin::tvscand
