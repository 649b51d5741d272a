// The protocol's layouts: what the writers build is what the readers read,
// and the readers refuse every malformed shape with a reason.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "TestVariants.h"
#if !defined(_WIN32)
#include "ovlen_standin.h"
#endif
#include "protocol/Batches.h"
#include "protocol/DataReply.h"
#include "protocol/Envelope.h"

namespace {

using namespace ovlen::protocol;
using ovlen::ole::SafeArray;
using ovlen::ole::Variant;
using namespace test_variants;

// A rows x columns VARIANT array with the given lower bounds, every cell `fill`.
Variant MakeArray(ULONG rows, ULONG columns, LONG rowFrom = 0, LONG columnFrom = 0, VARIANT fill = I4(0)) {
  // The first bound is the rows and the second the columns. Indexes start at the lower bound, so
  // MakeArray(2, 3, 1) fills rows 1 and 2, not 0 and 1.
  SAFEARRAYBOUND bounds[2] = {{rows, rowFrom}, {columns, columnFrom}};
  Variant v;
  v->vt = VT_ARRAY | VT_VARIANT;
  v->parray = SafeArrayCreate(VT_VARIANT, 2, bounds);
  for (LONG r = rowFrom; r < rowFrom + static_cast<LONG>(rows); ++r) {
    for (LONG c = columnFrom; c < columnFrom + static_cast<LONG>(columns); ++c) {
      LONG index[2] = {r, c};
      SafeArrayPutElement(v->parray, index, &fill);
    }
  }
  return v;
}

TEST(Batches, WritersBuildWhatReadersRead) {
  CComBSTR text(L"parameters");
  VARIANT params = OfType(VT_BSTR);
  // A plain VARIANT has no destructor: it only lends the string, which `text` alone frees.
  params.bstrVal = text;
  Variant data;
  {
    // The writer is gone before anything is read, so the batch must own its rows by then.
    GetDataWriter writer(2);
    writer.Put(0, 3, 0x30001A2B00000007ull, params);
    // A negative type and a key with all 64 bits set would come back changed if either were
    // narrowed on the way.
    writer.Put(1, -1, ~0ull, I4(9));
    ASSERT_TRUE(writer.Finish(data.get()));
  }
  std::vector<SubscriptionRow> rows;
  std::wstring why;
  ASSERT_TRUE(ReadGetData(*data, &rows, &why)) << why.c_str();
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ(3, rows[0].type);
  EXPECT_EQ(0x30001A2B00000007ull, rows[0].key);
  ASSERT_EQ(VT_BSTR, rows[0].params->vt);
  EXPECT_STREQ(L"parameters", rows[0].params->bstrVal);
  EXPECT_NE(text.m_str, rows[0].params->bstrVal);  // a copy
  EXPECT_EQ(-1, rows[1].type);
  EXPECT_EQ(~0ull, rows[1].key);
  EXPECT_EQ(9, rows[1].params->lVal);

  Variant cancel;
  {
    CancelTopicsWriter writer(2);
    writer.Put(0, 5, true);
    writer.Put(1, 6, false);
    ASSERT_TRUE(writer.Finish(cancel.get()));
  }
  std::vector<CancellationRow> cancels;
  ASSERT_TRUE(ReadCancelTopics(*cancel, &cancels, &why)) << why.c_str();
  EXPECT_EQ((std::vector<CancellationRow>{{5, VARIANT_TRUE}, {6, VARIANT_FALSE}}), cancels);
}

TEST(Batches, ReadersRefuseMalformedBatchesWithAReason) {
  struct Case {
    const char* name;
    Variant batch;
    bool subscriptions;  // read as "GetData" (else "CancelTopics")
    const wchar_t* reason;
  };
  // The fill decides which cell is wrong. With I4 everywhere a subscription row fails on its key;
  // with UI8 everywhere a cancellation row has a good key and fails on its flag.
  Case cases[] = {
      {"a number", Variant::Adopt(I4(1)), true, L"not a VARIANT array"},
      {"rows from 1", MakeArray(2, 3, 1), true, L"bounds are not"},
      {"columns from 1", MakeArray(2, 3, 0, 1), true, L"bounds are not"},
      {"two columns for GetData", MakeArray(2, 2), true, L"bounds are not"},
      {"three columns for CancelTopics", MakeArray(2, 3), false, L"bounds are not"},
      {"a key of VT_I4", MakeArray(1, 3), true, L"row 0: key is not VT_UI8"},
      {"a flag of VT_UI8", MakeArray(1, 2, 0, 0, UI8(1)), false, L"row 0: flag is not VT_BOOL"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::wstring why;
    bool read = false;
    if (c.subscriptions) {
      std::vector<SubscriptionRow> rows;
      read = ReadGetData(*c.batch, &rows, &why);
      EXPECT_TRUE(rows.empty());
    } else {
      std::vector<CancellationRow> rows;
      read = ReadCancelTopics(*c.batch, &rows, &why);
      EXPECT_TRUE(rows.empty());
    }
    EXPECT_FALSE(read);
    EXPECT_NE(std::wstring::npos, why.find(c.reason)) << std::string(why.begin(), why.end());
  }
}

#if defined(OVLEN_HAVE_STANDIN)
TEST(Batches, ACellThatCannotBeCopiedOutIsReportedWithItsError) {
  Variant batch;
  {
    GetDataWriter writer(1);
    writer.Put(0, 1, 2, I4(3));
    ASSERT_TRUE(writer.Finish(batch.get()));
  }
  std::vector<SubscriptionRow> rows;
  std::wstring why;
  HRESULT failure = S_OK;
  ovlen::standin::InjectFailure("SafeArrayGetElement");
  // EXPECT and not ASSERT: a failed check must not return before ClearFailures, or the injected
  // failure could reach later tests.
  EXPECT_FALSE(ReadGetData(*batch, &rows, &why, &failure));
  ovlen::standin::ClearFailures();
  EXPECT_EQ(E_OUTOFMEMORY, failure);
  EXPECT_TRUE(rows.empty());
  // Read again, it is whole.
  EXPECT_TRUE(ReadGetData(*batch, &rows, &why, &failure));
  // `failure` still held E_OUTOFMEMORY, so a successful read has to write S_OK into it as well.
  EXPECT_EQ(S_OK, failure);
}
#endif

TEST(Envelope, ReadsWhatTheEnvelopesBuild) {
  const BorrowedEnvelope borrowed(static_cast<TALQ::EFunctionType>(7), UI8(~0ull));
  ASSERT_TRUE(borrowed.ok());
  LONG type = 0;
  Variant payload;
  ASSERT_TRUE(ReadEnvelope(borrowed.value(), VT_UI8, &type, &payload));
  EXPECT_EQ(7, type);
  EXPECT_EQ(~0ull, payload->ullVal);
  // The payload must be of the type asked for.
  EXPECT_FALSE(ReadEnvelope(borrowed.value(), VT_I4, &type, &payload));

  // `type` and `payload` are used again, so the first envelope's values must be overwritten; -3
  // and -1 also show that both signs survive.
  const OwnedEnvelope owned(static_cast<TALQ::EFunctionType>(-3), I4(-1));
  ASSERT_TRUE(ReadEnvelope(owned.value(), VT_I4, &type, &payload));
  EXPECT_EQ(-3, type);
  EXPECT_EQ(-1, payload->lVal);
  // Not an envelope: a batch-shaped array.
  EXPECT_FALSE(ReadEnvelope(*MakeArray(2, 1), VT_I4, &type, &payload));
}

// A borrowed envelope keeps its array locked while it lives: nobody can
// destroy it and the caller's payload with it. Once it is gone the payload is
// whole and still the caller's.
TEST(Envelope, ABorrowedEnvelopeLeavesThePayloadToItsCaller) {
  CComBSTR text(L"the caller's");
  VARIANT payload;
  payload.vt = VT_BSTR;
  payload.bstrVal = text;
  {
    const BorrowedEnvelope borrowed(static_cast<TALQ::EFunctionType>(2), payload);
    ASSERT_TRUE(borrowed.ok());
    // The array's element is the caller's own string. Were the destroy to succeed, it would free
    // that string under `text`; the lock makes SafeArrayDestroy refuse and leave everything as it
    // was.
    EXPECT_EQ(DISP_E_ARRAYISLOCKED, SafeArrayDestroy(borrowed.value().parray));
    LONG type = 0;
    Variant read;
    ASSERT_TRUE(ReadEnvelope(borrowed.value(), VT_BSTR, &type, &read));
    EXPECT_STREQ(L"the caller's", read->bstrVal);
  }
  // An equal pointer alone would not show that the string is still allocated, so its text and its
  // stored length are read too: 3 letters, a space and 8 characters make 12.
  EXPECT_EQ(static_cast<BSTR>(text), payload.bstrVal);
  EXPECT_STREQ(L"the caller's", text);
  EXPECT_EQ(12u, text.Length());
}

TEST(DataReply, BuildsAndReadsEntriesAlongTheSecondDimension) {
  const std::vector<DataEntry> entries = {{1, 2.5, 1, 100}, {0xFFFFFFFFFFFFFFFFull, -1.0, 7, 200}};
  Variant reply;
  ASSERT_EQ(S_OK, BuildDataReply(entries, reply.get()));
  LONG count = -1;
  ASSERT_TRUE(CountEntries(reply->parray, &count));
  EXPECT_EQ(2, count);
  LONG columns = -1;
  // Dimension 1 holds the columns and dimension 2 the entries. Upper bounds are inclusive, hence
  // one less than the column count.
  ASSERT_EQ(S_OK, SafeArrayGetUBound(reply->parray, 1, &columns));
  EXPECT_EQ(kReplyColumns - 1, columns);
  std::vector<DataEntry> read;
  ASSERT_TRUE(ReadDataReply(reply->parray, &read));
  EXPECT_EQ(entries, read);

  Variant empty;
  // No entries still gives an array, with a count of 0 and not a refusal; `count` held 2 until
  // here.
  ASSERT_EQ(S_OK, BuildDataReply({}, empty.get()));
  ASSERT_TRUE(CountEntries(empty->parray, &count));
  EXPECT_EQ(0, count);
}

TEST(DataReply, CountsOnlyEntriesFromZeroThatFitALong) {
  struct Case {
    ULONG entries;
    LONG from;
    bool counted;
  };
  // A LONG reaches 2147483647, and 0x80000000 is one more. The other refused cases have few
  // entries but a lower bound that isn't 0: 5 from 5 ends at 9, 3 from -5 ends at -3, and the last
  // ends exactly at the largest LONG, where adding 1 to the upper bound would overflow.
  const Case cases[] = {
      {0x7FFFFFFFu, 0, true},
      {0x80000000u, 0, false},
      {5, 5, false},
      {3, -5, false},
      {5, std::numeric_limits<LONG>::max() - 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.entries) + " from " + std::to_string(c.from));
    // With 0 elements in the first dimension the array has no cells, so even 0x80000000 entries
    // take no storage for them.
    SAFEARRAYBOUND bounds[2] = {{0, 0}, {c.entries, c.from}};
    SafeArray array(SafeArrayCreate(VT_VARIANT, 2, bounds));
    ASSERT_TRUE(array);
    LONG count = -777;
    EXPECT_EQ(c.counted, CountEntries(array.get(), &count));
    EXPECT_EQ(c.counted ? static_cast<LONG>(c.entries) : -777, count);
  }
  SAFEARRAYBOUND bound = {3, 0};
  // One dimension is not enough, though its bounds are good, and a null array is refused as well.
  SafeArray vector(SafeArrayCreate(VT_VARIANT, 1, &bound));
  LONG count = -777;
  EXPECT_FALSE(CountEntries(vector.get(), &count));
  EXPECT_FALSE(CountEntries(nullptr, &count));
}

}  // namespace
