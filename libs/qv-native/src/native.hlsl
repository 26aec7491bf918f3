// The native renderer's shader program: the world (vs_main with ps_main or ps_main_cov), the
// sky and ground screen quads (vs_screen with ps_screen or ps_screen_cov) and the two counting
// pipelines of the GPU backing test (vs_base with ps_base, vs_dyn_base with ps_dyn_base).
// Depth is reversed and infinite: depth after the divide = offset.w / view z (nearer is larger),
// the same value the Glide path writes, so both share one depth buffer. The layouts below are
// mirrored in native_shader.hpp, where their offsets are checked.

#define V_MIRROR 1u
#define V_FADES 2u
#define V_BACKING 4u
#define V_DYN_FADES 8u

#define F_TEXTURED 1u
#define F_KEYED 2u
#define F_REFLECT 4u
#define F_SKY 8u
#define F_REPLACE 16u
#define F_ANIM 32u
#define F_ANIM_ENV 64u
#define F_STAND 128u
#define F_NOFOG 256u
#define STATIC_BIT 0x80000000u

#define DISSOLVE_ON 1u
#define DISSOLVE_FROM 2u
#define DISSOLVE_TO 4u

static const float GAME_EYE = 128.0;

cbuffer ViewCb : register(b0) {
    float4 rot0;
    float4 rot1;
    float4 rot2;
    float4 offset;     // xyz frame origin - this view's eye, w depth scale 1/256
    float4 proj;
    float4 clip;       // near, far, fog on, fog w per unit
    float4 fog_color;
    float4 fog_table[16];
    uint4 misc;        // clock, environment phase, view flags, static fade count
};

cbuffer ScreenCb : register(b1) {
    float4 rect;
    float4 st;
    float4 color;
    uint4 smode;
};

cbuffer DrawCb : register(b2) {
    float4 draw;       // pull scale, pull add, alpha threshold, backing pass + 1
};

cbuffer TestCb : register(b3) {
    uint4 test;        // counter, backing bits, tested statics, unused
};

struct Xform {
    float4 r0;
    float4 r1;
    float4 r2;
    float4 extra;      // scroll xy, phase (i32 bits), fade | (tested object + 1) << 8
    float4 dissolve;   // earlier phase, later phase (i32 bits), t, dissolve bits
};

struct Mat {
    uint flags;
    uint slice;
    float pull;
    uint anim_first;
    uint anim_count;
    float stand;
    uint2 pad;
    float4 env;
};

StructuredBuffer<Xform> xforms : register(t0);
StructuredBuffer<Mat> mats : register(t1);
Texture2DArray<float4> tex : register(t2);
StructuredBuffer<uint4> statics : register(t3);
StructuredBuffer<uint> fades : register(t4);
StructuredBuffer<float3> normals : register(t5);
StructuredBuffer<uint> frame_slices : register(t6);
StructuredBuffer<uint> backing : register(t7);
StructuredBuffer<float> dyn_tops : register(t8);
SamplerState samp : register(s0);
RWBuffer<uint> counts : register(u1);

struct VsIn {
    float3 pos : POSITION;
    float2 uv : TEXCOORD;
    float4 col : COLOR;
    uint slot : SLOT;
    uint material : MATERIAL;
    uint inst : INSTSLOT;
    uint vid : SV_VertexID;
};

struct PsIn {
    float4 pos : SV_Position;
    float4 col : COLOR;
    float2 uv : TEXCOORD0;
    float depth : TEXCOORD1;
    nointerpolation uint material : MATERIAL;
    nointerpolation uint slice : SLICE;
    nointerpolation uint fade : FADE;
    nointerpolation uint prev : PREVSLICE;
    nointerpolation float4 weights : DISSOLVE;
    float2 clipd : SV_ClipDistance0;
};

struct CovOut {
    float4 c : SV_Target0;
    float4 cov : SV_Target1;
};

struct ScreenOut {
    float4 pos : SV_Position;
    float2 uv : TEXCOORD0;
};

struct BaseIn {
    float3 pos : POSITION;
    uint slot : SLOT;
};

struct CountIn {
    float4 pos : SV_Position;
    nointerpolation uint index : INDEX;
    float2 clipd : SV_ClipDistance0;
};

struct DynCountIn {
    float4 pos : SV_Position;
    nointerpolation uint index : INDEX;
    float3 clipd : SV_ClipDistance0;
};

// The frame of an animation of `count` frames for the value v (2^shift a full cycle).
uint anim_frame(uint count, uint v, uint shift) {
    if ((v >> shift) != 0u) return count - 1u;
    return min(count - 1u, (count * v) >> shift);
}

uint anim_slice(Mat m, int phase) {
    uint v;
    uint shift;
    if ((m.flags & F_ANIM_ENV) != 0u) {
        v = misc.y;
        shift = 16u;
    } else {
        v = phase >= 0 ? (uint)phase : misc.x;
        shift = 14u;
    }
    return frame_slices[m.anim_first + anim_frame(m.anim_count, v, shift)];
}

// The game's reflection texture generation in texels, every step exact as written.
float2 reflect_texel(float3 e, float3 n, float2 scroll, bool mirror) {
    precise float3 p = float3(mirror ? e.x : -e.x, -e.y, GAME_EYE - e.z);
    precise float3 g = -n;
    precise float len = sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
    precise float3 d = p / len;
    precise float k = 2.0 * (d.x * g.x + d.y * g.y + d.z * g.z);
    precise float3 r = k * g - d;
    precise float2 t = float2(round(127.0 * r.x) + 127.0 - scroll.x, round(127.0 * r.z) + 127.0 - scroll.y);
    return t;
}

static const uint DITHER[16] = {0u, 8u, 2u, 10u, 12u, 4u, 14u, 6u, 3u, 11u, 1u, 9u, 15u, 7u, 13u, 5u};

bool fade_draws(uint f, uint px, uint py) {
    uint level = DITHER[(py & 3u) * 4u + (px & 3u)];
    return 16u * f > 255u * level + 128u;
}

float fog_w(uint i) {
    return exp2(3.0 + (float)(i / 4u)) / (8.0 - (float)(i % 4u));
}

float fog_entry(uint i) {
    return fog_table[i >> 2][i & 3u];
}

float fog_from_w(float w) {
    w = clamp(w, 1.0, 52428.0);
    float e = floor(log2(w));
    float m = w / exp2(e);
    uint k = m >= 1.6 ? 3u : m >= 1.3333 ? 2u : m >= 1.142857 ? 1u : 0u;
    uint i = min((uint)(4.0 * e) + k, 62u);
    float w0 = fog_w(i);
    float t = saturate((w - w0) / (fog_w(i + 1u) - w0));
    return lerp(fog_entry(i), fog_entry(i + 1u), t);
}

float3 apply3(Xform x, float3 p) {
    return float3(dot(x.r0.xyz, p), dot(x.r1.xyz, p), dot(x.r2.xyz, p));
}

float3 to_view(float3 f) {
    return float3(dot(rot0.xyz, f), dot(rot1.xyz, f), dot(rot2.xyz, f));
}

// A model-space position in frame space: the matrix, then its translation.
float3 to_frame(Xform x, float3 p) {
    precise float3 fr = apply3(x, p) + float3(x.r0.w, x.r1.w, x.r2.w);
    return fr;
}

// A model-space position relative to this view's eye, the one placement of every entry point:
// the frame position, then this view's offset, rounded in that order, so that a static's base
// lands on exactly the depth its own surface wrote.
float3 place(Xform x, float3 p) {
    precise float3 f = to_frame(x, p) + offset.xyz;
    return f;
}

PsIn vs_main(VsIn v) {
    PsIn o;
    uint s = v.slot + v.inst;
    uint fade = 255u;
    bool is_static = (s & STATIC_BIT) != 0u;
    Xform x;
    int phase;
    float2 scroll;
    uint dbits = 0u;
    if (is_static) {
        uint i = s & ~STATIC_BIT;
        uint4 st4 = statics[i];
        x = xforms[st4.x];
        phase = (int)st4.y;
        scroll = asfloat(st4.zw);
        if ((misc.z & V_FADES) != 0u && i < misc.w) fade = (fades[i / 4u] >> (8u * (i % 4u))) & 255u;
        if ((misc.z & V_BACKING) != 0u && draw.w > 0.5 && (backing[i] & 3u) + 1u != (uint)round(draw.w)) fade = 0u;
    } else {
        x = xforms[s];
        phase = asint(x.extra.z);
        scroll = x.extra.xy;
        if ((misc.z & V_DYN_FADES) != 0u) fade = asuint(x.extra.w) & 255u;
        dbits = asuint(x.dissolve.w);
    }
    Mat m = mats[v.material];
    float3 f = (m.flags & F_SKY) != 0u ? apply3(x, v.pos) : place(x, v.pos);
    float3 e = to_view(f);
    float z = e.z;

    float pull = m.pull * draw.x + draw.y;
    float zt = z;
    if ((m.flags & F_STAND) != 0u && pull > 0.0 && !is_static) {
        float g = x.r1.w + offset.y - m.stand;
        if (g < 0.0 && f.y < g) zt = z * (g / f.y);
    }
    float cz = offset.w;
    if (pull > 0.0) {
        float zd = max(zt - pull, z / 4.0);
        cz = zd > 0.0 ? offset.w * z / zd : 4.0 * offset.w;
    }
    o.pos = float4(e.x * proj.x + z * proj.y, e.y * proj.z + z * proj.w, cz, z);
    o.col = v.col;
    o.uv = v.uv;
    o.depth = z;
    o.material = v.material;

    uint layer0 = m.slice;
    uint layer = m.slice;
    o.weights = float4(-1.0, 0.0, 0.0, 0.0);
    if ((m.flags & F_ANIM) != 0u) {
        if ((dbits & DISSOLVE_ON) != 0u && (m.flags & F_ANIM_ENV) == 0u) {
            layer0 = anim_slice(m, asint(x.dissolve.x));
            layer = anim_slice(m, asint(x.dissolve.y));
        } else {
            layer = anim_slice(m, phase);
            layer0 = layer;
        }
    }
    if ((dbits & DISSOLVE_ON) != 0u)
        o.weights = float4(saturate(x.dissolve.z), (dbits & DISSOLVE_FROM) != 0u ? 1.0 : 0.0,
                           (dbits & DISSOLVE_TO) != 0u ? 1.0 : 0.0, 0.0);
    o.slice = layer;
    o.prev = layer0;
    o.fade = fade;
    if ((m.flags & F_REFLECT) != 0u) {
        float3 n = to_view(apply3(x, normals[v.vid]));
        o.uv = reflect_texel(e, n, scroll, (misc.z & V_MIRROR) != 0u) / 256.0 * m.env.xy + m.env.zw;
    }
    if (fade == 0u)
        o.clipd = float2(-1.0, -1.0);
    else if ((m.flags & F_SKY) != 0u)
        o.clipd = float2(1.0, 1.0);
    else
        o.clipd = float2(z - clip.x, clip.y - z);
    return o;
}

float4 shade(PsIn i) {
    if (i.fade < 255u && !fade_draws(i.fade, (uint)i.pos.x, (uint)i.pos.y)) discard;
    Mat m = mats[i.material];
    float4 t = tex.Sample(samp, float3(i.uv, (float)i.slice));
    if (i.weights.x >= 0.0) {
        // The earlier step's frame: a second sample only when it is another layer.
        float4 a = t;
        if (i.prev != i.slice) a = tex.Sample(samp, float3(i.uv, (float)i.prev));
        float wa = (1.0 - i.weights.x) * i.weights.y * a.a;
        float wb = i.weights.x * i.weights.z * t.a;
        float al = wa + wb;
        t = al > 0.0 ? float4((a.rgb * wa + t.rgb * wb) / al, al) : float4(t.rgb, al);
    }
    float4 c = i.col;
    if ((m.flags & F_TEXTURED) != 0u) {
        if ((m.flags & F_KEYED) != 0u && t.a < 0.5) discard;
        c = (m.flags & F_REPLACE) != 0u ? float4(t.rgb, t.a * c.a) : c * t;
    }
    if (draw.z > 0.0 && c.a < draw.z) discard;
    if (clip.z > 0.5 && (m.flags & (F_SKY | F_NOFOG)) == 0u)
        c.rgb = lerp(c.rgb, fog_color.rgb, fog_from_w(i.depth * clip.w));
    return c;
}

float4 ps_main(PsIn i) : SV_Target0 {
    return shade(i);
}

CovOut ps_main_cov(PsIn i) {
    CovOut o;
    o.c = shade(i);
    o.cov = float4(1.0, 1.0, 1.0, 1.0);
    return o;
}

ScreenOut vs_screen(uint id : SV_VertexID) {
    ScreenOut o;
    float2 k = float2((float)(id & 1u), (float)(id >> 1));
    o.pos = float4(lerp(rect.x, rect.z, k.x), lerp(rect.y, rect.w, k.y), 0.0, 1.0);
    o.uv = lerp(st.xy, st.zw, k);
    return o;
}

float4 screen_colour(float2 uv) {
    float4 t = tex.Sample(samp, float3(uv, (float)smode.y));
    return smode.x != 0u ? float4(t.rgb, 1.0) : color;
}

float4 ps_screen(ScreenOut i) : SV_Target0 {
    return screen_colour(i.uv);
}

CovOut ps_screen_cov(ScreenOut i) {
    CovOut o;
    o.c = screen_colour(i.uv);
    o.cov = float4(1.0, 1.0, 1.0, 1.0);
    return o;
}

// A static's base, placed like a world vertex without pull.
CountIn vs_base(BaseIn v) {
    CountIn o;
    uint b = backing[v.slot];
    Xform x = xforms[statics[v.slot].x];
    float3 e = to_view(place(x, v.pos));
    float z = e.z;
    o.pos = float4(e.x * proj.x + z * proj.y, e.y * proj.z + z * proj.w, offset.w, z);
    o.index = (b >> 8) * 5u + test.x;
    o.clipd = (b & test.y) != 0u ? float2(z - clip.x, clip.y - z) : float2(-1.0, -1.0);
    return o;
}

[earlydepthstencil]
void ps_base(CountIn i) {
    InterlockedAdd(counts[i.index], 1u);
}

// The floating detector: a tested moving object's surfaces below the top of its base.
DynCountIn vs_dyn_base(VsIn v) {
    DynCountIn o;
    uint s = v.slot + v.inst;
    bool is_static = (s & STATIC_BIT) != 0u;
    Xform x = xforms[is_static ? 0u : s];
    uint obj = is_static ? 0u : asuint(x.extra.w) >> 8;
    float3 fr = to_frame(x, v.pos);
    float3 e = to_view(place(x, v.pos));
    float z = e.z;
    o.pos = float4(e.x * proj.x + z * proj.y, e.y * proj.z + z * proj.w, offset.w, z);
    uint k = obj > 0u ? obj - 1u : 0u;
    o.index = (test.z + k) * 5u + test.x;
    o.clipd = obj > 0u ? float3(z - clip.x, clip.y - z, dyn_tops[k] - fr.y) : float3(-1.0, -1.0, -1.0);
    return o;
}

[earlydepthstencil]
void ps_dyn_base(DynCountIn i) {
    InterlockedAdd(counts[i.index], 1u);
}
