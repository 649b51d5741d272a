// TALQ tools: thread-safe lazy singletons.
//
// CSingleton<T>::GetInstance() gives a pointer to an instance that is built on
// first use and destroyed at process exit. CNQSingleton<T>::GetInstance()
// gives a reference to an instance that is built on first use and never
// destroyed, so it stays usable while other statics are torn down (loggers).
//
// Both are safe to call from any thread; construction happens once.
//
// A library whose singleton must be one object per process, whichever module
// asks for it, specialises SingletonStorage<T> or NQSingletonStorage<T> with
// an out-of-line Instance() defined in that library.
#ifndef TALQ_TOOLS_SINGLETON_H_
#define TALQ_TOOLS_SINGLETON_H_

namespace TALQ::Tools {

template <class T>
struct SingletonStorage {
  static T& Instance() {
    static T instance;
    return instance;
  }
};

template <class T>
struct NQSingletonStorage {
  static T& Instance() {
    static T* instance = new T();  // intentionally never destroyed
    return *instance;
  }
};

template <class T>
class CSingleton {
 public:
  static T* GetInstance() { return &SingletonStorage<T>::Instance(); }
};

template <class T>
class CNQSingleton {
 public:
  static T& GetInstance() { return NQSingletonStorage<T>::Instance(); }
};

}  // namespace TALQ::Tools

#endif  // TALQ_TOOLS_SINGLETON_H_
