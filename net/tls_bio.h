#pragma once

typedef struct bio_st BIO;
class CSocket;

// A BIO for the TLS library over the socket's descriptor. The library's own
// socket BIO writes with write(), which raises SIGPIPE when the peer has
// gone; this one sends with MSG_NOSIGNAL, like the plain path, never blocks
// (the waits are CSocket's, with the event loop running), notes the peer's
// end of stream in peer_closed, and puts system errors into the library's
// queue so that a failure has a text. It reaches the descriptor through the
// socket, so after abort() it touches no descriptor at all; it never closes
// one: abort() owns it. Null when the library cannot make one; its queue
// then says why.
BIO* new_socket_bio(CSocket* socket);
