// TALQ tools: CUnknownImpl<Interface, Iid>, the IUnknown part of an object
// that implements one COM-style interface. QueryInterface answers IUnknown
// and `Iid` with the object itself; AddRef and Release count atomically and
// the last Release deletes the object.
//
//   class CThing final : public TALQ::Tools::CUnknownImpl<IThing, IID_IThing> {
//     ...                     // IThing's own methods
//    private:
//     ~CThing() override = default;  // released, never deleted
//   };
//   IThing* thing = new CThing();    // one reference, the creator's
//
// Thread safety: AddRef, Release and QueryInterface may be called from any
// thread at once.
#ifndef TALQ_TOOLS_UNKNOWNIMPL_H_
#define TALQ_TOOLS_UNKNOWNIMPL_H_

#include <windows.h>
#include <unknwn.h>

#include <atomic>

namespace TALQ::Tools {

// REQUIRES: Interface derives from IUnknown; `Iid` is its interface id.
template <class Interface, const IID& Iid>
class CUnknownImpl : public Interface {
 public:
  CUnknownImpl(const CUnknownImpl&) = delete;
  CUnknownImpl& operator=(const CUnknownImpl&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, Iid)) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    return static_cast<ULONG>(m_refs.fetch_add(1, std::memory_order_relaxed) + 1);
  }
  // Acquire-release, so that the deleting thread sees every other holder's
  // writes.
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

 protected:
  // Starts with one reference, the creator's.
  CUnknownImpl() = default;
  // Virtual for the last Release only; COM callers never delete.
  virtual ~CUnknownImpl() = default;

 private:
  std::atomic<LONG> m_refs{1};
};

}  // namespace TALQ::Tools

#endif  // TALQ_TOOLS_UNKNOWNIMPL_H_
