// The HTTP transport on libmicrohttpd.
#include "http_server.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace tovarin::tvscand {
namespace {

// What one request collects between the calls libmicrohttpd makes for it.
struct Request {
    std::string body;
    // Counts all body bytes that came in, also those dropped once the body is too large, so it can
    // exceed body.size().
    std::size_t received = 0;
    bool tooLarge = false;
    Reply reply; // kept for the completion notice of a page
};

// A page read from its file while the pipeline still writes it: sent in chunks as it grows.
class PageStream {
public:
    // Holding the job by shared pointer keeps it alive until the transfer ends, whoever else lets
    // go of it meanwhile.
    PageStream(std::shared_ptr<ScanJob> job, PageFile page) : job_(std::move(job)), page_(std::move(page)) {}
    ~PageStream()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    PageStream(const PageStream&) = delete;
    PageStream& operator=(const PageStream&) = delete;

    // The static functions are the plain callbacks libmicrohttpd takes; `self` is the PageStream
    // given when the response was created.
    static ssize_t read(void* self, std::uint64_t position, char* buffer, size_t max)
    {
        return static_cast<PageStream*>(self)->next(position, buffer, max);
    }
    static void free(void* self) { delete static_cast<PageStream*>(self); }

private:
    // A scanner that stops delivering for this long ends the transfer with an error.
    static constexpr auto kStall = std::chrono::seconds(120);

    // Returns the bytes at `position`, or one of the two end codes. While there is nothing new it
    // stays in the loop and blocks, which is affordable because each connection has its own
    // thread.
    ssize_t next(std::uint64_t position, char* buffer, size_t max)
    {
        auto quiet = std::chrono::steady_clock::now();
        for (;;) {
            // Asked before the file is read, and the order matters: if the page was already
            // complete here and the read then finds nothing, the end is real. Asked afterwards,
            // bytes written between the read and the question would be lost.
            const ScanJob::Growth growth = job_->grown(page_, std::chrono::milliseconds(50));
            if (growth == ScanJob::Growth::Failed)
                return MHD_CONTENT_READER_END_WITH_ERROR;
            // The file grows under its ".part" name and is renamed once whole; a descriptor opened
            // on either reads the same file.
            if (fd_ < 0)
                fd_ = ::open((page_.path.string() + ".part").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            // Trying the final name second covers a rename that falls between the two opens. Once
            // open, the descriptor is kept for the later calls.
            if (fd_ < 0)
                fd_ = ::open(page_.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd_ >= 0) {
                // Reads at the given offset, so no file position has to be kept. With a complete
                // page of 100000 bytes and `max` at 65536, the calls return 65536, then 34464,
                // then find nothing at 100000 and end the stream.
                const ssize_t n = ::pread(fd_, buffer, max, static_cast<off_t>(position));
                if (n > 0)
                    return n;
                if (n < 0)
                    return MHD_CONTENT_READER_END_WITH_ERROR;
                if (growth == ScanJob::Growth::Complete)
                    return MHD_CONTENT_READER_END_OF_STREAM;
            } else if (growth == ScanJob::Growth::Complete) {
                return MHD_CONTENT_READER_END_WITH_ERROR; // whole, yet gone
            }
            if (std::chrono::steady_clock::now() - quiet > kStall)
                return MHD_CONTENT_READER_END_WITH_ERROR;
            if (growth != ScanJob::Growth::Growing)
                quiet = std::chrono::steady_clock::now();
        }
    }

    std::shared_ptr<ScanJob> job_;
    PageFile page_;
    int fd_ = -1;
};

// Queues the reply from one of three sources: a page still being written, a finished page file, or
// the body text. MHD_NO tells libmicrohttpd to drop the connection.
MHD_Result send(MHD_Connection* connection, const Reply& reply)
{
    MHD_Response* response = nullptr;
    if (reply.page && reply.page->progress) {
        auto* stream = new PageStream(reply.job, *reply.page); // owned by the response from here
        // The final size is not known yet, so no Content-Length can be sent; an HTTP/1.1 client
        // gets the page in chunks of up to 64 KiB.
        response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024, &PageStream::read, stream,
                                                     &PageStream::free);
        // Without a response nobody has taken over the stream, so it is freed here.
        if (response == nullptr)
            PageStream::free(stream);
    } else if (reply.page) {
        const int fd = ::open(reply.page->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        // The size taken from the open descriptor becomes the length of the response, which is why
        // only finished pages come this way.
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0)
            response = MHD_create_response_from_fd(static_cast<std::uint64_t>(st.st_size), fd); // owns fd now
        else if (fd >= 0)
            ::close(fd);
        if (response == nullptr) {
            static const char kGone[] = "the page file is gone\n";
            // The text is static, so the response may point at it without a copy; the size leaves
            // out the closing zero byte.
            response = MHD_create_response_from_buffer(sizeof kGone - 1, const_cast<char*>(kGone),
                                                       MHD_RESPMEM_PERSISTENT);
            MHD_add_response_header(response, "Content-Type", "text/plain");
            const MHD_Result r = MHD_queue_response(connection, 500, response);
            MHD_destroy_response(response);
            return r;
        }
    } else {
        // The bytes are copied because the reply may be gone before they are sent: the one in
        // sendText() is a local that ends on return.
        response = MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()),
                                                   MHD_RESPMEM_MUST_COPY);
    }
    if (response == nullptr)
        return MHD_NO;
    MHD_add_response_header(response, "Content-Type", reply.contentType.c_str());
    MHD_add_response_header(response, "Cache-Control", "no-cache");
    for (const auto& [name, value] : reply.headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    const MHD_Result r = MHD_queue_response(connection, reply.status, response);
    // Queuing took its own reference, so this only gives up ours; the response lives on until it
    // has been sent.
    MHD_destroy_response(response);
    return r;
}

MHD_Result sendText(MHD_Connection* connection, unsigned status, const std::string& text)
{
    Reply r;
    r.status = status;
    r.contentType = "text/plain; charset=utf-8";
    r.body = text + "\n";
    return send(connection, r);
}

// Called several times for one request: first with the headers only and a null `*context`, then
// once for each piece of the body, and last with an upload size of zero, when the request is
// answered.
MHD_Result access(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char* /*version*/, const char* upload, size_t* uploadSize, void** context)
{
    auto* server = static_cast<HttpServer*>(cls);
    auto* request = static_cast<Request*>(*context);
    if (request == nullptr) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        // Checked on the first call, before any body is kept. A refusal here leaves `*context`
        // null, so completed() has nothing to free.
        if (info == nullptr || !server->allowed(info->client_addr)) {
            server->deadline().arrived(connection);
            return sendText(connection, 403, "clients from this network are not served (see --allow)");
        }
        // A body announced larger than any request of ours is refused before it is read.
        if (const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length")) {
            // The length test comes first, so at most nine characters reach strtoul and the value
            // cannot overflow. This is only an early refusal; the bytes that really arrive are
            // counted below.
            if (std::strlen(length) > 9 || std::strtoul(length, nullptr, 10) > kMaxSettingsBytes) {
                server->deadline().arrived(connection);
                return sendText(connection, 413, "the request body is larger than " +
                                                     std::to_string(kMaxSettingsBytes) + " bytes");
            }
        }
        *context = new Request;
        // Returning without a queued response asks for the body, or for the final call if there is
        // none.
        return MHD_YES;
    }
    if (*uploadSize != 0) {
        request->received += *uploadSize;
        // A body of exactly kMaxSettingsBytes is still accepted; one byte more drops what was
        // kept.
        if (request->received > kMaxSettingsBytes) {
            // A body without a length is read on unkept up to a point, to answer it with a reason;
            // a client that goes on sending beyond that is cut off.
            request->tooLarge = true;
            request->body.clear();
            if (request->received > 64 * kMaxSettingsBytes)
                return MHD_NO;
        } else {
            request->body.append(upload, *uploadSize);
        }
        *uploadSize = 0;
        // The size set to zero reports the whole piece as taken; anything left over would be
        // handed in again.
        return MHD_YES;
    }
    // Reported before handle() runs, so the time spent on the answer comes after the request has
    // arrived.
    server->deadline().arrived(connection);
    if (request->tooLarge)
        return sendText(connection, 413, "the request body is larger than " + std::to_string(kMaxSettingsBytes) +
                                             " bytes");
    // The header may be missing, and a null pointer must not become a std::string, so handle()
    // gets an empty host then.
    const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Host");
    request->reply = server->service().handle(method, url, request->body, host != nullptr ? host : "");
    const MHD_Result r = send(connection, request->reply);
    // The page could not be queued, so it is reported as not sent at once. Resetting it keeps
    // completed() from reporting the same page a second time.
    if (r != MHD_YES && request->reply.page) {
        server->service().pageSent(request->reply, false);
        request->reply.page.reset();
    }
    return r;
}

void completed(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode how)
{
    auto* server = static_cast<HttpServer*>(cls);
    // Comes before the null check because requests refused on their first call have no Request but
    // did tell the deadline that they arrived.
    server->deadline().answered(connection);
    auto* request = static_cast<Request*>(*context);
    if (request == nullptr)
        return;
    // This is where a queued page gets its outcome: only a transfer that ended normally counts as
    // whole. The reply is needed for it, so the Request is deleted afterwards.
    if (request->reply.page)
        server->service().pageSent(request->reply, how == MHD_REQUEST_TERMINATED_COMPLETED_OK);
    delete request;
    *context = nullptr;
}

void connectionChanged(void* cls, MHD_Connection* connection, void** /*socketContext*/,
                       MHD_ConnectionNotificationCode code)
{
    auto& deadline = static_cast<HttpServer*>(cls)->deadline();
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        // The deadline gets the socket along with the connection; the other branch takes the
        // connection out again when it closes.
        if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
            deadline.opened(connection, info->connect_fd);
    } else {
        deadline.closed(connection);
    }
}

} // namespace

HttpServer::HttpServer(EsclService& service, std::vector<Network> allow) : service_(service), allow_(std::move(allow))
{
}

HttpServer::~HttpServer()
{
    stop();
}

bool HttpServer::allowed(const sockaddr* peer) const
{
    if (peer == nullptr)
        return false;
    // Loopback always may: the admin on the machine itself.
    static const Network loop4 = *parseNetwork("127.0.0.0/8");
    // Both networks are parsed once, on the first call, and dereferenced without a check because
    // the texts are constants.
    static const Network loop6 = *parseNetwork("::1");
    if (loop4.contains(peer) || loop6.contains(peer))
        return true;
    for (const auto& n : allow_) {
        if (n.contains(peer))
            return true;
    }
    // With an empty allow list only loopback clients get past this point.
    return false;
}

bool HttpServer::start(const std::vector<Endpoint>& endpoints, std::string& error)
{
    for (const auto& e : endpoints) {
        sockaddr_storage address{};
        // A thread per connection is required, not a matter of taste: PageStream::next() blocks
        // while a page grows and would hold up all clients of a shared thread.
        unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
        in_addr a4{};
        // The host is tried as an IPv4 address and then as IPv6. Names are not looked up, so
        // "localhost" ends in "not an address: localhost".
        if (inet_pton(AF_INET, e.host.c_str(), &a4) == 1) {
            auto* s = reinterpret_cast<sockaddr_in*>(&address);
            s->sin_family = AF_INET;
            s->sin_port = htons(e.port);
            s->sin_addr = a4;
        } else {
            auto* s = reinterpret_cast<sockaddr_in6*>(&address);
            s->sin6_family = AF_INET6;
            s->sin6_port = htons(e.port);
            if (inet_pton(AF_INET6, e.host.c_str(), &s->sin6_addr) != 1) {
                error = "not an address: " + e.host;
                stop();
                return false;
            }
            flags |= MHD_USE_IPv6;
            // Only the wildcard also takes IPv4 clients on its IPv6 socket.
            if (e.host == "::")
                flags |= MHD_USE_DUAL_STACK;
        }
        // The socket address decides where it listens and takes precedence over the port argument.
        // The callbacks get `this`, so the server must stay at its address while a daemon runs.
        MHD_Daemon* daemon = MHD_start_daemon(
            flags, e.port, nullptr, nullptr, &access, this,                                   //
            MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),                     //
            MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(kConnectionLimit),            //
            MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(kIdleTimeoutSeconds),       //
            MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(kRequestMemory),         //
            MHD_OPTION_THREAD_STACK_SIZE, static_cast<size_t>(512 * 1024),                   //
            MHD_OPTION_NOTIFY_COMPLETED, &completed, this,                                   //
            MHD_OPTION_NOTIFY_CONNECTION, &connectionChanged, this,                          //
            MHD_OPTION_END);
        if (daemon == nullptr) {
            error = "cannot listen on " + e.host + ":" + std::to_string(e.port) + " (in use, or not an address here)";
            // Also stops the daemons started for earlier endpoints, so a failed start leaves none
            // listening.
            stop();
            return false;
        }
        daemons_.push_back(daemon);
        // Asks for the port really bound, which differs from the configured one when that is 0.
        const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
        ports_.push_back(info != nullptr ? info->port : e.port);
    }
    return true;
}

void HttpServer::stop()
{
    // Stopping a daemon ends its connections, and the callbacks for them still use deadline_ and
    // service_; the destructor therefore calls this before any member goes. With the lists
    // cleared, a second call does nothing.
    for (MHD_Daemon* d : daemons_)
        MHD_stop_daemon(d);
    daemons_.clear();
    ports_.clear();
}

} // namespace tovarin::tvscand
