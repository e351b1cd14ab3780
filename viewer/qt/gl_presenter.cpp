#include "viewer/qt/gl_presenter.h"

#include <array>
#include <optional>
#include <vector>

#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QWindow>

#include <fmt/format.h>

#include "platform/presenter_rules.h"
#include "platform/shm_presenter.h"

namespace vesko {

namespace {

constexpr const char* kVertexShader = R"(
attribute vec2 position;
attribute vec2 texcoord;
varying vec2 uv;
void main() {
    gl_Position = vec4(position, 0.0, 1.0);
    uv = texcoord;
}
)";

// BT.709, luma 16-235 and chroma 16-240 in, full-range RGB out.
constexpr const char* kFragmentShader = R"(
#ifdef GL_ES
precision highp float;
#endif
varying vec2 uv;
uniform sampler2D plane_y;
uniform sampler2D plane_u;
uniform sampler2D plane_v;
uniform int interleaved;
uniform vec2 luma_limit;
uniform vec2 chroma_limit;
void main() {
    // Filtering stops at the last texel centre of the stream's picture: the rows and
    // columns of an aligned surface beyond it do not bleed into the edge.
    vec2 yc = min(uv, luma_limit);
    vec2 cc = min(uv, chroma_limit);
    float y = (texture2D(plane_y, yc).r - 16.0 / 255.0) * (255.0 / 219.0);
    vec2 c = interleaved == 1 ? texture2D(plane_u, cc).rg : vec2(texture2D(plane_u, cc).r, texture2D(plane_v, cc).r);
    c = (c - 128.0 / 255.0) * (255.0 / 224.0);
    gl_FragColor = vec4(y + 1.5748 * c.y, y - 0.18732 * c.x - 0.46812 * c.y, y + 1.8556 * c.x, 1.0);
}
)";

// The program and textures for one picture size (the Part's "processor").
struct Processor {
    uint32_t plane_width = 0;
    uint32_t plane_height = 0;
    PictureLayout layout = PictureLayout::Nv12;
    std::unique_ptr<QOpenGLShaderProgram> program;
    std::array<GLuint, 3> textures{};
};

// How one plane of a picture lies in its texture. An NV12 picture has no third plane: its
// texture is a 1x1 stand-in, bound for the shader but never filled.
struct PlaneTexture {
    GLenum internal;
    GLenum format;
    int bytes_per_texel;
    GLsizei width;
    GLsizei height;
    bool filled;
};

std::array<PlaneTexture, 3> plane_textures(const DecodedPicture& picture) {
    const auto w = static_cast<GLsizei>(picture.width);
    const auto h = static_cast<GLsizei>(picture.height);
    const GLsizei cw = (w + 1) / 2;
    const GLsizei ch = (h + 1) / 2;
    const PlaneTexture luma{GL_R8, GL_RED, 1, w, h, true};
    if (picture.layout == PictureLayout::Nv12) {
        return {luma, PlaneTexture{GL_RG8, GL_RG, 2, cw, ch, true}, PlaneTexture{GL_R8, GL_RED, 1, 1, 1, false}};
    }
    const PlaneTexture chroma{GL_R8, GL_RED, 1, cw, ch, true};
    return {luma, chroma, chroma};
}

struct NoView {};

using SwapInterval = int (*)(unsigned int);

class GlPresenter final : public Presenter {
public:
    GlPresenter(QOpenGLContext* context, QWindow* window, BufferSize size, bool vsync)
        : context_(context), window_(window), size_(size), vsync_(vsync) {}
    // Without a current context the textures cannot be deleted here; they go with the
    // context, which the render thread destroys right after the presenter and shares with none.
    ~GlPresenter() override {
        if ((processor_ || !orphaned_textures_.empty()) && context_->makeCurrent(window_)) {
            drop_processor();
            delete_orphaned_textures();
        }
    }

    Status blit_and_present(const DecodedPicture& picture, uint32_t stream_width, uint32_t stream_height) override {
        if (!context_->makeCurrent(window_)) return fail("QOpenGLContext::makeCurrent failed");
        QOpenGLFunctions* gl = context_->functions();
        delete_orphaned_textures();
        apply_swap_interval();
        if (!processor_ || processor_->plane_width != picture.width || processor_->plane_height != picture.height ||
            processor_->layout != picture.layout) {
            drop_processor();
            auto made = make_processor(*gl, picture);
            if (!made) return fail(std::move(made.error()));
            processor_ = std::move(*made);
        }
        views_.find_or_add({picture.surface, picture.subresource}, [] { return NoView{}; });
        upload(*gl, picture);

        const BufferSize buffer{std::max<uint32_t>(size_.width, 1), std::max<uint32_t>(size_.height, 1)};
        gl->glViewport(0, 0, static_cast<GLsizei>(buffer.width), static_cast<GLsizei>(buffer.height));
        gl->glClearColor(0, 0, 0, 1);
        gl->glClear(GL_COLOR_BUFFER_BIT);
        const PictureRect source = source_rect(picture.width, picture.height, stream_width, stream_height);
        const PictureRect dest = dest_rect(size_, stream_width, stream_height);
        // GL's window coordinates run upward from the bottom-left corner.
        gl->glViewport(static_cast<GLint>(dest.left),
                       static_cast<GLint>(buffer.height) - static_cast<GLint>(dest.bottom),
                       static_cast<GLsizei>(dest.width()), static_cast<GLsizei>(dest.height()));
        const float s = static_cast<float>(source.width()) / static_cast<float>(picture.width);
        const float t = static_cast<float>(source.height()) / static_cast<float>(picture.height);
        // The texture's first row is the picture's top.
        const GLfloat positions[] = {-1, -1, 1, -1, -1, 1, 1, 1};
        const GLfloat texcoords[] = {0, t, s, t, 0, 0, s, 0};
        QOpenGLShaderProgram& program = *processor_->program;
        program.bind();
        const float pw = static_cast<float>(picture.width);
        const float ph = static_cast<float>(picture.height);
        const float cw = static_cast<float>((picture.width + 1) / 2);
        const float ch = static_cast<float>((picture.height + 1) / 2);
        program.setUniformValue("luma_limit", (static_cast<float>(source.width()) - 0.5f) / pw,
                                (static_cast<float>(source.height()) - 0.5f) / ph);
        program.setUniformValue("chroma_limit", (static_cast<float>(source.width()) / 2 - 0.5f) / cw,
                                (static_cast<float>(source.height()) / 2 - 0.5f) / ch);
        program.enableAttributeArray("position");
        program.enableAttributeArray("texcoord");
        program.setAttributeArray("position", positions, 2);
        program.setAttributeArray("texcoord", texcoords, 2);
        gl->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        program.disableAttributeArray("position");
        program.disableAttributeArray("texcoord");
        program.release();
        if (const GLenum error = gl->glGetError(); error != GL_NO_ERROR) {
            return fail(fmt::format("OpenGL error 0x{:x}", error));
        }
        context_->swapBuffers(window_);
        return {};
    }

    BufferSize back_buffer_size() const override { return size_; }
    Status resize_buffers(uint32_t width, uint32_t height) override {
        if (processor_ && context_->makeCurrent(window_)) {
            drop_processor();
        } else if (processor_) {
            // Deleted at the next present, the first moment the context is current again.
            orphaned_textures_.insert(orphaned_textures_.end(), processor_->textures.begin(),
                                      processor_->textures.end());
        }
        processor_.reset();
        views_.clear();
        size_ = {width, height};
        return {};
    }
    bool has_processor() const override { return processor_.has_value(); }
    void release_input_views() override { views_.clear(); }
    void set_vsync(bool vsync) override { vsync_ = vsync; }
    bool tearing() const override { return false; }
    std::string_view name() const override { return "opengl"; }

private:
    // Needs the context current.
    void drop_processor() {
        views_.clear();
        if (!processor_) return;
        context_->functions()->glDeleteTextures(3, processor_->textures.data());
        processor_.reset();
    }

    // Needs the context current.
    void delete_orphaned_textures() {
        if (orphaned_textures_.empty()) return;
        context_->functions()->glDeleteTextures(static_cast<GLsizei>(orphaned_textures_.size()),
                                                orphaned_textures_.data());
        orphaned_textures_.clear();
    }

    static Result<Processor> make_processor(QOpenGLFunctions& gl, const DecodedPicture& picture) {
        Processor p;
        p.plane_width = picture.width;
        p.plane_height = picture.height;
        p.layout = picture.layout;
        p.program = std::make_unique<QOpenGLShaderProgram>();
        if (!p.program->addShaderFromSourceCode(QOpenGLShader::Vertex, kVertexShader) ||
            !p.program->addShaderFromSourceCode(QOpenGLShader::Fragment, kFragmentShader) || !p.program->link()) {
            return fail(fmt::format("shader: {}", p.program->log().toStdString()));
        }
        gl.glGenTextures(3, p.textures.data());
        const std::array<PlaneTexture, 3> planes = plane_textures(picture);
        for (size_t i = 0; i < planes.size(); ++i) {
            const PlaneTexture& t = planes[i];
            gl.glBindTexture(GL_TEXTURE_2D, p.textures[i]);
            gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
            gl.glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(t.internal), t.width, t.height, 0, t.format,
                            GL_UNSIGNED_BYTE, nullptr);
        }
        const bool nv12 = picture.layout == PictureLayout::Nv12;
        p.program->bind();
        p.program->setUniformValue("plane_y", 0);
        p.program->setUniformValue("plane_u", 1);
        p.program->setUniformValue("plane_v", 2);
        p.program->setUniformValue("interleaved", nv12 ? 1 : 0);
        p.program->release();
        if (const GLenum error = gl.glGetError(); error != GL_NO_ERROR) {
            gl.glDeleteTextures(3, p.textures.data());
            return fail(fmt::format("OpenGL error 0x{:x} making the picture textures", error));
        }
        return p;
    }

    void upload(QOpenGLFunctions& gl, const DecodedPicture& picture) {
        gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        const std::array<PlaneTexture, 3> planes = plane_textures(picture);
        for (size_t i = 0; i < planes.size(); ++i) {
            const PlaneTexture& t = planes[i];
            gl.glActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + i));
            gl.glBindTexture(GL_TEXTURE_2D, processor_->textures[i]);
            if (!t.filled) continue;
            gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(picture.strides[i]) / t.bytes_per_texel);
            gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, t.width, t.height, t.format, GL_UNSIGNED_BYTE,
                               picture.planes[i]);
        }
        gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        gl.glActiveTexture(GL_TEXTURE0);
    }

    // The swap interval follows the vsync setting through GLX_MESA_swap_control whenever
    // it changes; a driver without the extension keeps its own.
    void apply_swap_interval() {
        const int interval = vsync_ ? 1 : 0;
        if (interval == applied_interval_) return;
        applied_interval_ = interval;
        if (auto set = reinterpret_cast<SwapInterval>(context_->getProcAddress("glXSwapIntervalMESA"))) {
            set(static_cast<unsigned int>(interval));
        }
    }

    QOpenGLContext* context_;
    QWindow* window_;
    BufferSize size_;
    bool vsync_;
    int applied_interval_ = -1;
    std::optional<Processor> processor_;
    // Textures of a processor dropped while the context could not be made current.
    std::vector<GLuint> orphaned_textures_;
    InputViewCache<NoView> views_;
};

}  // namespace

std::unique_ptr<Presenter> make_gl_presenter(QOpenGLContext* context, QWindow* window, BufferSize size, bool vsync) {
    return std::make_unique<GlPresenter>(context, window, size, vsync);
}

Result<std::unique_ptr<Presenter>> make_video_presenter(QOpenGLContext* context, QWindow* window, BufferSize size,
                                                        bool vsync, const TextSink& trace) {
    std::string gl_renderer;
    const bool current = context != nullptr && context->isValid() && context->makeCurrent(window);
    if (current) {
        const auto* name = reinterpret_cast<const char*>(context->functions()->glGetString(GL_RENDERER));
        gl_renderer = name != nullptr ? name : "";
        context->doneCurrent();
    }
    if (current && !software_gl_renderer(gl_renderer)) {
        trace(fmt::format("presenter opengl ({})", gl_renderer));
        return make_gl_presenter(context, window, size, vsync);
    }
    trace(current ? fmt::format("presenter shm (OpenGL renderer {} runs on the CPU)", gl_renderer)
                  : std::string("presenter shm (OpenGL did not start)"));
    return make_shm_presenter("", static_cast<uint32_t>(window->winId()), size);
}

}  // namespace vesko
