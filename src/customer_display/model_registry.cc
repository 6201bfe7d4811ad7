#include "customer_display/model_registry.h"

#include <algorithm>

#include "customer_display/models.h"

namespace tillport::customer_display {

const ModelRegistry& ModelRegistry::builtin() {
  static const ModelRegistry registry = [] {
    ModelRegistry models;
    models.declare<BixolonDriver>();
    models.declare<LabauDriver>();
    models.declare<EpsonDriver>();
    return models;
  }();
  return registry;
}

void ModelRegistry::add(std::type_index type, std::type_index parent, ModelClass model) {
  const auto declared = [&](std::type_index t) {
    return std::any_of(nodes_.begin(), nodes_.end(), [&](const Node& n) { return n.type == t; });
  };
  if (declared(type)) throw Error("The display model " + model.name + " is declared twice");
  if (parent != std::type_index(typeid(AbstractDriver)) && !declared(parent)) {
    throw Error("The display model " + model.name + " derives from a model not declared before it");
  }
  nodes_.push_back(Node{type, parent, std::move(model)});

  // Depth-first from the base, children in declaration order. Parents are
  // declared before their children, so every node is reached exactly once.
  visiting_.clear();
  const auto visit = [&](const auto& self, std::type_index from) -> void {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].parent != from) continue;
      visiting_.push_back(i);
      self(self, nodes_[i].type);
    }
  };
  visit(visit, typeid(AbstractDriver));
}

std::vector<ModelRegistry::ModelClass> ModelRegistry::itersubclasses() const {
  std::vector<ModelClass> out;
  out.reserve(visiting_.size());
  for (std::size_t i : visiting_) out.push_back(nodes_[i].model);
  return out;
}

std::vector<std::string> ModelRegistry::names() const {
  std::vector<std::string> out;
  for (std::size_t i : visiting_) out.push_back(nodes_[i].model.name);
  return out;
}

const ModelRegistry::ModelClass* ModelRegistry::find_by_name(std::string_view name) const {
  for (std::size_t i : visiting_) {
    if (nodes_[i].model.name == name) return &nodes_[i].model;
  }
  return nullptr;
}

const ModelRegistry::ModelClass* ModelRegistry::find_by_usb_id(platform::UsbDeviceId id) const {
  for (std::size_t i : visiting_) {
    const auto& ids = nodes_[i].model.vendor_id_product_id;
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) return &nodes_[i].model;
  }
  return nullptr;
}

}  // namespace tillport::customer_display
