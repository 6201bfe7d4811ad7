// The set of display models, and the order in which a model is looked for.
//
// Models are declared in order. itersubclasses() visits them depth-first in
// that order, each once: first the first model derived from the base, then
// every model derived from it (recursively, in their own order), then the
// base's next model, and so on. So a model written as a variant of an
// existing one (derived from it, overriding only what differs) is visited
// right after its parent, before the parent's next sibling:
//
//   ModelRegistry models = ModelRegistry::builtin();  // bixolon, labau, epson
//   models.declare<MyBixolon>();                      // Parent = BixolonDriver
//   // visiting order: bixolon, my-bixolon, labau, epson
//
// The base AbstractDriver is not a model and is never chosen.
//
// Threads: builtin() may be used from any thread. A registry being
// declared into is used by one thread; afterwards its const members may be
// called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "customer_display/model.h"
#include "platform/usb.h"

namespace tillport::customer_display {

class ModelRegistry {
 public:
  using Factory = std::function<std::unique_ptr<AbstractDriver>(const DriverConfig& config,
                                                                ModelEnvironment environment)>;

  // One model class: its constants and how to make it.
  struct ModelClass {
    std::string name;                                         // kName
    std::vector<platform::UsbDeviceId> vendor_id_product_id;  // kVendorIdProductId
    Factory make;                                             // through make_model()
  };

  // The three models of this library: bixolon, labau, epson. A copy may be
  // extended with declare().
  static const ModelRegistry& builtin();

  // An empty registry.
  ModelRegistry() = default;

  // Adds Model after every model declared so far. Model::Parent must be
  // AbstractDriver or a model already declared here; throws Error
  // otherwise, and when Model is declared twice.
  template <typename Model>
  void declare() {
    static_assert(std::is_base_of_v<AbstractDriver, Model> && !std::is_abstract_v<Model>,
                  "a model is a concrete class derived from AbstractDriver");
    static_assert(std::is_base_of_v<typename Model::Parent, Model>,
                  "Model::Parent names the class the model derives from");
    add(typeid(Model), typeid(typename Model::Parent),
        ModelClass{std::string(Model::kName),
                   {Model::kVendorIdProductId.begin(), Model::kVendorIdProductId.end()},
                   [](const DriverConfig& config, ModelEnvironment environment) {
                     return std::unique_ptr<AbstractDriver>(
                         make_model<Model>(config, std::move(environment)));
                   }});
  }

  // Every model, depth-first in declaration order.
  std::vector<ModelClass> itersubclasses() const;
  // The names in that order.
  std::vector<std::string> names() const;

  // The first model, in visiting order, whose name equals `name` exactly
  // (letter case counts); null when none does.
  const ModelClass* find_by_name(std::string_view name) const;
  // The first model, in visiting order, that lists this USB id; null when
  // none does.
  const ModelClass* find_by_usb_id(platform::UsbDeviceId id) const;

 private:
  struct Node {
    std::type_index type;
    std::type_index parent;
    ModelClass model;
  };

  void add(std::type_index type, std::type_index parent, ModelClass model);

  std::vector<Node> nodes_;            // in declaration order
  std::vector<std::size_t> visiting_;  // indices of nodes_ in visiting order
};

}  // namespace tillport::customer_display
