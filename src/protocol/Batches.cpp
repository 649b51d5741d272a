/*
 * Builds and reads the two-dimensional VARIANT arrays that carry subscription and cancellation
 * batches, one row per request. The writers fill cells through BatchWriter, which remembers the
 * first failure, and Finish then hands the array over. The readers go the other way:
 * CheckBatchShape first, then ReadCell for each cell, then a check of the cell types. A reader
 * yields either the whole batch or no rows and a reason.
 */
#include "protocol/Batches.h"

#include <string>
#include <utility>

namespace ovlen::protocol {

// Rows are the first dimension and columns the second, both from zero, which is the layout
// CheckBatchShape demands. If the array can't be created, m_ok is false and later calls do
// nothing.
BatchWriter::BatchWriter(size_t rows, LONG columns) : m_array(), m_ok(false) {
  SAFEARRAYBOUND bounds[2];
  bounds[0].cElements = static_cast<ULONG>(rows);
  bounds[0].lLbound = 0;
  bounds[1].cElements = static_cast<ULONG>(columns);
  bounds[1].lLbound = 0;
  m_array.reset(SafeArrayCreate(VT_VARIANT, 2, bounds));
  m_ok = static_cast<bool>(m_array);
}

void BatchWriter::Put(LONG row, LONG column, VARIANT* value) {
  if (!m_ok) return;
  LONG index[2] = {row, column};
  // Stores a copy, so the caller still owns its value. One failure sticks: later Puts are skipped
  // and Finish returns false, so a batch with a failed cell is never handed out.
  m_ok = SUCCEEDED(SafeArrayPutElement(m_array.get(), index, value));
}

bool BatchWriter::Finish(VARIANT* out) {
  if (!m_ok) return false;
  // out must already be an initialised VARIANT, since its old content is freed here. When Finish
  // returns false, out is untouched.
  VariantClear(out);
  out->vt = VT_ARRAY | VT_VARIANT;
  out->parray = m_array.release();
  // The array now belongs to out, so a further Put is ignored and a second Finish returns false.
  m_ok = false;
  return true;
}

void GetDataWriter::Put(LONG row, LONG type, ULONGLONG key, const VARIANT& params) {
  VARIANT typeCell;
  typeCell.vt = VT_I4;
  typeCell.lVal = type;
  VARIANT keyCell;
  keyCell.vt = VT_UI8;
  keyCell.ullVal = key;
  BatchWriter::Put(row, kGetDataType, &typeCell);
  BatchWriter::Put(row, kGetDataKey, &keyCell);
  // SafeArrayPutElement only reads the value it copies.
  BatchWriter::Put(row, kGetDataParams, const_cast<VARIANT*>(&params));
}

void CancelTopicsWriter::Put(LONG row, ULONGLONG key, bool flag) {
  VARIANT keyCell;
  keyCell.vt = VT_UI8;
  keyCell.ullVal = key;
  VARIANT flagCell;
  flagCell.vt = VT_BOOL;
  flagCell.boolVal = flag ? VARIANT_TRUE : VARIANT_FALSE;
  BatchWriter::Put(row, kCancelTopicsKey, &keyCell);
  BatchWriter::Put(row, kCancelTopicsFlag, &flagCell);
}

bool CheckBatchShape(const VARIANT& batch, LONG columns, LONG* rows, std::wstring* why) {
  if (batch.vt != (VT_ARRAY | VT_VARIANT) || batch.parray == nullptr) {
    *why = L"not a VARIANT array (vt " + std::to_wstring(batch.vt) + L")";
    return false;
  }
  VARTYPE element = VT_EMPTY;
  if (FAILED(SafeArrayGetVartype(batch.parray, &element)) || element != VT_VARIANT) {
    *why = L"elements are not VARIANTs";
    return false;
  }
  if (SafeArrayGetDim(batch.parray) != 2) {
    *why = L"not two-dimensional";
    return false;
  }
  LONG lo1 = 0, hi1 = 0, lo2 = 0, hi2 = 0;
  if (FAILED(SafeArrayGetLBound(batch.parray, 1, &lo1)) || FAILED(SafeArrayGetUBound(batch.parray, 1, &hi1)) ||
      FAILED(SafeArrayGetLBound(batch.parray, 2, &lo2)) || FAILED(SafeArrayGetUBound(batch.parray, 2, &hi2))) {
    *why = L"bounds unreadable";
    return false;
  }
  // Upper bounds are inclusive: three columns need hi2 == 2, and hi1 == 4 means five rows. An
  // empty batch has hi1 == -1 and passes with zero rows.
  if (lo1 != 0 || lo2 != 0 || hi2 != columns - 1) {
    *why = L"bounds are not {n,0},{" + std::to_wstring(columns) + L",0}";
    return false;
  }
  *rows = hi1 + 1;
  return true;
}

namespace {

// Cell {row, column} of a checked batch into *cell; false with a reason (and
// the HRESULT into *failure, when given) when it can't be read.
bool ReadCell(SAFEARRAY* array, LONG row, LONG column, ole::Variant* cell, std::wstring* why, HRESULT* failure) {
  LONG index[2] = {row, column};
  // Copies the element into the caller's owner, which frees it when the row's scope ends, on the
  // error paths too.
  const HRESULT hr = SafeArrayGetElement(array, index, cell->get());
  if (SUCCEEDED(hr)) return true;
  // The reason text shows the same code as an unsigned decimal, so E_OUTOFMEMORY (0x8007000E)
  // reads as 2147942414.
  if (failure != nullptr) *failure = hr;
  *why = L"row " + std::to_wstring(row) + L": cell " + std::to_wstring(column) + L" unreadable (error " +
         std::to_wstring(static_cast<ULONG>(hr)) + L")";
  return false;
}

std::wstring RowIsNot(LONG row, const wchar_t* what) { return L"row " + std::to_wstring(row) + L": " + what; }

}  // namespace

bool ReadGetData(const VARIANT& batch, std::vector<SubscriptionRow>* rows, std::wstring* why, HRESULT* failure) {
  // Only a failed cell read changes this. A false return with S_OK left here means that the batch
  // itself was malformed, in its shape or its cell types.
  if (failure != nullptr) *failure = S_OK;
  rows->clear();
  LONG n = 0;
  if (!CheckBatchShape(batch, kGetDataColumns, &n, why)) return false;
  rows->reserve(static_cast<size_t>(n));
  for (LONG r = 0; r < n; ++r) {
    ole::Variant type, key, params;
    if (!ReadCell(batch.parray, r, kGetDataType, &type, why, failure) ||
        !ReadCell(batch.parray, r, kGetDataKey, &key, why, failure) ||
        !ReadCell(batch.parray, r, kGetDataParams, &params, why, failure)) {
      // Earlier rows were already appended, so they are dropped to keep the caller from acting on
      // part of a batch.
      rows->clear();
      return false;
    }
    // Types must match exactly, with no conversion: a key sent as VT_I8 is refused. If both cells
    // are wrong, the reason names the type.
    if (type->vt != VT_I4 || key->vt != VT_UI8) {
      *why = RowIsNot(r, type->vt != VT_I4 ? L"type is not VT_I4" : L"key is not VT_UI8");
      rows->clear();
      return false;
    }
    // The params cell may hold a string or an array, so it is moved into the row, not copied
    // again. Its own type isn't checked here.
    rows->push_back(SubscriptionRow{type->lVal, key->ullVal, std::move(params)});
  }
  return true;
}

// Follows the same steps and failure rules as ReadGetData, with a key and a flag per row.
bool ReadCancelTopics(const VARIANT& batch, std::vector<CancellationRow>* rows, std::wstring* why,
                      HRESULT* failure) {
  if (failure != nullptr) *failure = S_OK;
  rows->clear();
  LONG n = 0;
  if (!CheckBatchShape(batch, kCancelTopicsColumns, &n, why)) return false;
  rows->reserve(static_cast<size_t>(n));
  for (LONG r = 0; r < n; ++r) {
    ole::Variant key, flag;
    if (!ReadCell(batch.parray, r, kCancelTopicsKey, &key, why, failure) ||
        !ReadCell(batch.parray, r, kCancelTopicsFlag, &flag, why, failure)) {
      rows->clear();
      return false;
    }
    if (key->vt != VT_UI8 || flag->vt != VT_BOOL) {
      *why = RowIsNot(r, key->vt != VT_UI8 ? L"key is not VT_UI8" : L"flag is not VT_BOOL");
      rows->clear();
      return false;
    }
    rows->push_back(CancellationRow{key->ullVal, flag->boolVal});
  }
  return true;
}

}  // namespace ovlen::protocol
