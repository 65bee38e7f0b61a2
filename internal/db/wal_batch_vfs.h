#pragma once
// A file layer for the store writer's connection: SQLite writes each frame
// of the write-ahead log as two writes (its 24-byte header, then its page),
// and on ext4 the two dozen small writes of a typical commit cost several
// times one write of the same bytes. This layer holds frames written one
// behind the other and hands them to the file together once the commit
// frame (the frame whose header carries the database size) is complete.
// That happens inside SQLite's commit, before it publishes the new frames to
// readers in the shared index, so every reader finds in the file what the
// index promises. Anything else that touches the log (a read, sync,
// truncate, size query, file control or close), any write that is not the
// next frame's header or page, and a buffer past its bound write what is
// held first. A failed write fails the commit, as a failed frame write does
// without the layer. Other files (the database, its shared index) are the
// underlying layer's own objects, untouched.
//
// WalBatchingVfs answers the name of this layer over SQLite's current
// default file layer, registering it on first use (never as the default).
// Safe to call from any thread.

namespace orvalis::db {

const char* WalBatchingVfs();

}  // namespace orvalis::db
