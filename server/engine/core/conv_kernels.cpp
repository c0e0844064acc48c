// Convolution kernels: stored as requested, or packed for the direct convolution.
#include "engine/core/conv_kernels.h"

#include <ggml.h>

#include <stdexcept>

#include "engine/core/checked_size.h"
#include "engine/runtime/compute_backend.h"

namespace engine::core {

modules::LogicalTensor add_conv_kernel(BackendWeightStore& store, assets::TensorSource& source, const std::string& name,
                                       assets::TensorStorageType type, const std::vector<int64_t>& dims,
                                       ggml_ext::ConvKernelOrder order) {
    const bool out_first = order == ggml_ext::ConvKernelOrder::out_in_taps;
    // The rank is checked before the paths split, so both refuse a wrong shape with the same
    // message.
    if (dims.size() != 3) {
        throw std::runtime_error(store.label() + " convolution kernel " + name + " must be " +
                                 (out_first ? "[out, in, taps]" : "[in, out, taps]"));
    }
    if (store.kind() != runtime::BackendKind::cpu || !ggml_ext::direct_conv_supported()) {
        return store.add_weight(source, name, type, dims);
    }
    const modules::TensorShape shape(dims);
    // The resolved type only picks the packed precision: f16 and bf16 give F16, and everything
    // else, quantized types included, is expanded to F32.
    const assets::TensorStorageType resolved = store.resolve_weight_type(source, name, type, shape);
    const bool half = resolved == assets::TensorStorageType::f16 || resolved == assets::TensorStorageType::bf16;
    const assets::TensorStorageType packed_type =
        half ? assets::TensorStorageType::f16 : assets::TensorStorageType::f32;
    const ggml_type element = half ? GGML_TYPE_F16 : GGML_TYPE_F32;
    const int64_t out = out_first ? dims[0] : dims[1];
    const int64_t in = out_first ? dims[1] : dims[0];
    const int64_t taps = dims[2];
    // The groups' padding lanes make the packed kernel larger than the stored one.
    if (!checked_element_count({ggml_ext::direct_conv_groups(out), ggml_ext::kDirectConvGroupLanes, in, taps})) {
        throw std::runtime_error(store.label() + " convolution kernel " + name + " is too large");
    }
    // The tensor is two-dimensional, one row per group of output channels, with each row holding
    // all lanes, inputs and taps of that group.
    const modules::LogicalTensor packed = store.new_weight_tensor(
        modules::TensorShape{ggml_ext::direct_conv_groups(out), ggml_ext::kDirectConvGroupLanes * in * taps}, element);
    // The source is captured by reference and must outlive the upload; the rest is captured by
    // value because this function has returned by the time the lambda runs.
    store.add_produced_bytes(packed.tensor, [&source, name, dims, packed_type, element, order, out, in, taps] {
        const assets::ConvertedTensor kernel = source.convert_tensor(name, packed_type, dims, dims);
        // The packer gets a bare pointer, so the byte count is verified first: an F16 kernel of 8
        // x 4 x 3 must give 96 x 2 = 192 bytes. The product cannot overflow, as the larger packed
        // count was checked above.
        if (kernel.bytes.size() != ggml_type_size(element) * static_cast<size_t>(out * in * taps)) {
            throw std::runtime_error("converted bytes of " + name + " do not match its shape");
        }
        std::vector<uint8_t> bytes(ggml_ext::direct_conv_packed_bytes(element, out, in, taps));
        ggml_ext::pack_direct_conv_kernel(kernel.bytes.data(), element, order, out, in, taps, bytes.data());
        return bytes;
    });
    // The handle reports the original dims although the tensor beneath has the packed layout, so
    // code must not derive one from the other.
    return modules::LogicalTensor{packed.tensor, shape, element};
}

}  // namespace engine::core
