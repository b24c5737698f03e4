#include "python/engine_owner.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "python/reference.h"

namespace quorix::python {
namespace {

struct EngineOwnerObject {
  PyObject_HEAD
  std::shared_ptr<OwnedHooks> hooks;
  std::shared_ptr<Runtime> engine;  // empty until SetOwnedEngine, and again once cleared
};

EngineOwnerObject* Cast(PyObject* self) { return reinterpret_cast<EngineOwnerObject*>(self); }

// Owners alive in the process, and the collection policy's memory (CollectDroppedEngines). Read
// and written with the interpreter lock held.
std::size_t live_owners = 0;
std::size_t owners_after_last_collection = 0;
std::chrono::steady_clock::time_point last_collection_end;
std::chrono::steady_clock::duration last_collection_took{};

int Traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const std::shared_ptr<OwnedHooks>& hooks = Cast(self)->hooks;
  return hooks ? hooks->Traverse(visit, arg) : 0;
}

int Clear(PyObject* self) {
  EngineOwnerObject* owner = Cast(self);
  // The engine out first, the hooks released next: dropping the hooks may run any Python code
  // (finalisers), and that code must find the owner already in its final state. The engine
  // goes last, with its records, which hold no Python reference of their own.
  const std::shared_ptr<Runtime> engine = std::move(owner->engine);
  if (owner->hooks) owner->hooks->Release();
  return 0;
}

void Dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  Clear(self);
  std::destroy_at(&Cast(self)->engine);
  std::destroy_at(&Cast(self)->hooks);
  --live_owners;
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to their class
}

const PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&Dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&Traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&Clear)},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

// Created on first use and kept for the process; not published (no Python code makes one).
PyTypeObject* OwnerType() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    PyType_Spec spec = {
        .name = "quorix.__core.EngineOwner",
        .basicsize = sizeof(EngineOwnerObject),
        .itemsize = 0,
        .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                 Py_TPFLAGS_DISALLOW_INSTANTIATION,
        .slots = const_cast<PyType_Slot*>(kSlots),
    };
    type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  }
  return type;
}

}  // namespace

void CollectDroppedEngines() {
  if (live_owners <= 2 * owners_after_last_collection) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_collection_end < 10 * last_collection_took) return;
  PyGC_Collect();
  last_collection_end = std::chrono::steady_clock::now();
  last_collection_took = last_collection_end - now;
  owners_after_last_collection = live_owners;
}

PyObject* NewEngineOwner(std::shared_ptr<OwnedHooks> hooks) {
  PyTypeObject* type = OwnerType();
  if (type == nullptr) return nullptr;
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  new (&Cast(object)->hooks) std::shared_ptr<OwnedHooks>(std::move(hooks));
  new (&Cast(object)->engine) std::shared_ptr<Runtime>();
  ++live_owners;
  return object;
}

void SetOwnedEngine(PyObject* owner, std::shared_ptr<Runtime> engine) {
  Cast(owner)->engine = std::move(engine);
}

}  // namespace quorix::python
