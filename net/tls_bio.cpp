/*
 * Gives the TLS library a BIO whose read and write go straight to the CSocket's descriptor with
 * non-blocking recv and send. The method table is built once, on first use, and kept until the
 * program exits. new_socket_bio stores the socket as the BIO's data, so each callback looks up the
 * descriptor through it at call time. A call that would block sets the BIO's retry flag, which the
 * library reports as wanting to read or write. Any other failure leaves an error in the library's
 * queue.
 */
#include "net/tls_bio.h"

#include "net/socket.h"
#include "net/socket_p.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <sys/socket.h>

namespace {

CSocket* socket_of(BIO* bio)
{
    return static_cast<CSocket*>(BIO_get_data(bio));
}

int nosignal_write(BIO* bio, const char* data, int len)
{
    // Clearing the flags first keeps a retry flag from an earlier call from outliving a send that
    // succeeds.
    BIO_clear_retry_flags(bio);
    ssize_t n;
    do {
        // An interrupted send is tried again. MSG_DONTWAIT keeps it from blocking even on a
        // blocking descriptor.
        n = ::send(socket_of(bio)->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // A full send buffer marks a retry-write, and -1 is still returned, so the library's call
        // asks to write later.
        if (would_block(errno))
            BIO_set_retry_write(bio);
        else
            ERR_raise(ERR_LIB_SYS, errno);
    }
    // This fits in an int, since n is at most len or -1.
    return static_cast<int>(n);
}

int nosignal_read(BIO* bio, char* data, int len)
{
    BIO_clear_retry_flags(bio);
    CSocket* socket = socket_of(bio);
    ssize_t n;
    do {
        n = ::recv(socket->fd, data, static_cast<size_t>(len), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // A bare close under TLS: the early-close text is told from this flag.
    if (n == 0)
        socket->peer_closed = true;
    if (n < 0) {
        if (would_block(errno))
            BIO_set_retry_read(bio);
        else
            ERR_raise(ERR_LIB_SYS, errno);
    }
    return static_cast<int>(n);
}

int nosignal_puts(BIO* bio, const char* text)
{
    return nosignal_write(bio, text, static_cast<int>(std::strlen(text)));
}

long nosignal_ctrl(BIO* bio, int cmd, long, void* ptr)
{
    switch (cmd) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_GET_CLOSE:
        // BIO_NOCLOSE means that freeing the BIO leaves the descriptor open, since abort() owns
        // it.
        return BIO_NOCLOSE;
    case BIO_CTRL_SET_CLOSE:
        return 1;
    case BIO_C_GET_FD:
        if (ptr)
            *static_cast<int*>(ptr) = socket_of(bio)->fd;
        return socket_of(bio)->fd;
    // BIO_CTRL_EOF among them: an early close is told by peer_closed, so
    // what the library would queue for it is never shown.
    default:
        return 0;
    }
}

int nosignal_create(BIO* bio)
{
    // The BIO starts uninitialised and without a socket; new_socket_bio sets both right after.
    BIO_set_init(bio, 0);
    BIO_set_data(bio, nullptr);
    return 1;
}

int nosignal_destroy(BIO*)
{
    // Releases nothing, because the socket and its descriptor are not the BIO's.
    return 1;
}

struct BioMethodFree {
    void operator()(BIO_METHOD* m) const { BIO_meth_free(m); }
};

const BIO_METHOD* nosignal_method()
{
    // Built once, on the first call; if BIO_meth_new fails, the null is kept, and every later call
    // returns null as well.
    static const std::unique_ptr<BIO_METHOD, BioMethodFree> method([] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "pelm socket");
        if (m) {
            BIO_meth_set_write(m, nosignal_write);
            BIO_meth_set_read(m, nosignal_read);
            BIO_meth_set_puts(m, nosignal_puts);
            BIO_meth_set_ctrl(m, nosignal_ctrl);
            BIO_meth_set_create(m, nosignal_create);
            BIO_meth_set_destroy(m, nosignal_destroy);
        }
        return m;
    }());
    return method.get();
}

} // namespace

BIO* new_socket_bio(CSocket* socket)
{
    const BIO_METHOD* method = nosignal_method();
    BIO* bio = method ? BIO_new(method) : nullptr;
    if (!bio)
        return nullptr;
    BIO_set_data(bio, socket);
    // Marked initialised only after the socket is stored, so no callback runs without one.
    BIO_set_init(bio, 1);
    return bio;
}
