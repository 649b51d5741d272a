// Marks the batcher that the calling thread is constructing, so that the
// window procedure can dispatch records to it before GetFunctionBatcher
// publishes it (the thread may pump its messages inside the constructor, for
// example while the RPC client connects or sends).
//
// Thread safety: the mark is per thread. The constructor runs on the window
// thread, and the window procedure runs there too, so a batcher it finds
// marked is alive: its constructor is further down the same stack.
#ifndef OVLEN_BATCHER_CONSTRUCTIONSCOPE_H_
#define OVLEN_BATCHER_CONSTRUCTIONSCOPE_H_

class COvlenFunctionBatcher;

namespace ovlen {

class ScopedBatcherConstruction {
 public:
  // Marks `batcher` for the calling thread until the scope ends.
  explicit ScopedBatcherConstruction(COvlenFunctionBatcher* batcher) noexcept;
  ~ScopedBatcherConstruction();
  ScopedBatcherConstruction(const ScopedBatcherConstruction&) = delete;
  ScopedBatcherConstruction& operator=(const ScopedBatcherConstruction&) = delete;

  // The batcher the calling thread is constructing, or null.
  static COvlenFunctionBatcher* Current() noexcept;

 private:
  COvlenFunctionBatcher* m_previous;
};

}  // namespace ovlen

#endif  // OVLEN_BATCHER_CONSTRUCTIONSCOPE_H_
