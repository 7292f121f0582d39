#pragma once

// Prepares the TLS library before the process makes its first TLS context; safe to call more
// than once and from any thread.
//
// Windows: OpenSSL reads no configuration file. Its compiled-in configuration folder is one that
// only administrators can write to, but a configuration can load modules into the process, and
// nothing this process does depends on one. Linux: nothing to do; the system's OpenSSL
// configuration (root's /etc/ssl) applies as for every program there.
void PrepareTlsLibrary();
