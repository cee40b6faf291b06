// Pipelines and the pipeline cache: still to come. No cache file is opened or saved, no builder runs.
#include "render/renderer_impl.h"

namespace zq6render {

bool Renderer::Impl::OpenPipelineCache() { return false; }

void Renderer::Impl::SavePipelineCache() {}

void Renderer::Impl::StartAheadOfTimeBuilder() {}

void Renderer::Impl::StopAheadOfTimeBuilder() {}

void Renderer::Impl::DestroyPipelines() {}

}  // namespace zq6render
