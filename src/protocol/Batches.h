// The two request batches, their one definition: "GetData" carries
// subscriptions, "CancelTopics" cancellations. Each is the whole payload of
// its message (no envelope): a VT_ARRAY|VT_VARIANT holding a two-dimensional
// array made with the bounds {{rows, 0}, {columns, 0}}, so element
// {row, column} is one cell; rows go in ascending key order.
//
//   "GetData"       column 0 VT_I4 function type, 1 VT_UI8 key, 2 parameters
//                   (any type, a copy of the subscriber's value)
//   "CancelTopics"  column 0 VT_UI8 key, 1 VT_BOOL flag (VARIANT_TRUE or
//                   VARIANT_FALSE, passed on uninterpreted)
//
// Writers build a batch row by row (the client); readers check and read one
// (the daemon, the tests).
//
// Thread safety: a writer belongs to one thread; the readers may be called
// from any thread.
#ifndef OVLEN_PROTOCOL_BATCHES_H_
#define OVLEN_PROTOCOL_BATCHES_H_

#include <windows.h>
#include <oleauto.h>

#include <string>
#include <vector>

#include "ole/OleOwners.h"

namespace ovlen::protocol {

inline constexpr LONG kGetDataColumns = 3;
inline constexpr LONG kGetDataType = 0;
inline constexpr LONG kGetDataKey = 1;
inline constexpr LONG kGetDataParams = 2;

inline constexpr LONG kCancelTopicsColumns = 2;
inline constexpr LONG kCancelTopicsKey = 0;
inline constexpr LONG kCancelTopicsFlag = 1;

// One "GetData" row as read back.
struct SubscriptionRow {
  LONG type = 0;
  ULONGLONG key = 0;
  ole::Variant params;
};

// One "CancelTopics" row as read back, its flag as sent.
struct CancellationRow {
  ULONGLONG key = 0;
  VARIANT_BOOL flag = VARIANT_FALSE;
  bool operator==(const CancellationRow& other) const { return key == other.key && flag == other.flag; }
};

// Builds a batch of `rows` rows. Each Put copies what it is given into the
// array; a failed allocation spoils the batch, and Finish then reports it.
class BatchWriter {
 public:
  ~BatchWriter() = default;
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // True while every allocation so far succeeded.
  bool ok() const { return m_ok; }
  // Moves the finished batch into *out, clearing what *out held, and returns
  // true; when the batch is spoiled returns false and leaves *out untouched.
  // REQUIRES: every row was put.
  bool Finish(VARIANT* out);

 protected:
  BatchWriter(size_t rows, LONG columns);
  void Put(LONG row, LONG column, VARIANT* value);

 private:
  ole::SafeArray m_array;
  bool m_ok;
};

class GetDataWriter final : public BatchWriter {
 public:
  explicit GetDataWriter(size_t rows) : BatchWriter(rows, kGetDataColumns) {}
  void Put(LONG row, LONG type, ULONGLONG key, const VARIANT& params);
};

class CancelTopicsWriter final : public BatchWriter {
 public:
  explicit CancelTopicsWriter(size_t rows) : BatchWriter(rows, kCancelTopicsColumns) {}
  void Put(LONG row, ULONGLONG key, bool flag);
};

// Checks the shape both batches share (a VT_ARRAY|VT_VARIANT of VARIANT
// elements, two dimensions, rows from 0, exactly `columns` columns from 0)
// and gives the number of rows; otherwise false, with the reason in *why.
bool CheckBatchShape(const VARIANT& batch, LONG columns, LONG* rows, std::wstring* why);

// Reads a whole batch: its shape and every row's cell types. A malformed
// batch gives false with the reason in *why and leaves *rows empty. A cell
// that can't be copied out (SafeArrayGetElement fails: memory, or a value
// VariantCopy refuses) gives false too; *failure, when given, then holds the
// copy's HRESULT, and S_OK in every other case.
// Throws std::bad_alloc when the rows can't be stored.
bool ReadGetData(const VARIANT& batch, std::vector<SubscriptionRow>* rows, std::wstring* why,
                 HRESULT* failure = nullptr);
bool ReadCancelTopics(const VARIANT& batch, std::vector<CancellationRow>* rows, std::wstring* why,
                      HRESULT* failure = nullptr);

}  // namespace ovlen::protocol

#endif  // OVLEN_PROTOCOL_BATCHES_H_
