#include "core/records/catalog.hpp"

namespace kiv::core::codec {

template <>
const RecordSpec<Scope>& record_spec<Scope>() {
  static const RecordSpec<Scope> spec{
      .name = "Scope",
      .unknown = Unknown::Skip,
      .fields =
          {
              field<&Scope::type>("type"),
              field<&Scope::value>("value"),
          },
  };
  return spec;
}

}  // namespace kiv::core::codec
