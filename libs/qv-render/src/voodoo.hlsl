// The Voodoo Graphics pixel pipeline as Glide 2.x drives it, and the full-target passes of the
// display. Positions arrive in the game's screen space and are scaled to the target; colours,
// s/w, t/w, 1/w and depth are linear in screen space, textures divide per pixel. Kept simple
// (no array initialisers, no user functions, no ternaries) so that every HLSL compiler we meet takes it.

cbuffer State : register(b0) {
    uint4 cc;              // colour combine: function, factor, local, other
    uint4 ac;              // alpha combine
    uint4 tc;              // texture combine: rgb function, rgb factor, alpha function, alpha factor
    uint4 flags;           // invert bits (1 cc, 2 ac, 4 tc rgb, 8 tc alpha), textured, alpha test, reference
    float4 constant_color;
    float4 fog_color;      // a: 0 off, 1 iterated alpha, 2 table
    float4 chroma;         // rgb 0..255, w on
    float4 tex_range;      // s range, t range, w-depth scale, depth offset
    float4 screen;         // 2 / (gw + 2e), -2 / gh, w-buffer, extension
    float4 fog_table[16];
    float4 grow;           // grow pixels, target width, height, decal pull
};

cbuffer Blit : register(b0) {
    float4 blit;           // ps_blit: 1 / gamma, LFB mode; ps_resolve: scene pixels per view pixel, scene size
};

cbuffer Picture : register(b0) {
    float4 pic_size;       // texture size in texels, target pixels per texel
    float4 pic_mode;       // x: 0 nearest, 1 sharp
};

Texture2D tex0 : register(t0);
Texture2D<float> cov0 : register(t1);
SamplerState samp : register(s0);

struct VsIn {
    float2 pos : POSITION;
    float ooz : OOZ;
    float oow : OOW;
    float4 color : COLOR;
    float3 tex : TEXCOORD;
};

// Every position has w = 1, so the interpolation is linear in screen space.
struct PsIn {
    float4 pos : SV_Position;
    float4 color : COLOR0;
    float4 tex : TEXCOORD0;  // s/w, t/w, 1/w of the texture unit, 1/w of the vertex
};

struct CovOut {
    float4 color : SV_Target0;
    float4 coverage : SV_Target1;
};

struct BlitOut {
    float4 pos : SV_Position;
    float2 uv : TEXCOORD0;
};

// ---- Glide triangles ------------------------------------------------------------------------

PsIn vs_main(VsIn v) {
    PsIn o;
    float x = (v.pos.x + screen.w) * screen.x - 1.0;
    float y = 1.0 + v.pos.y * screen.y;
    float z = v.ooz / 65535.0;
    if (screen.z > 0.5) z = v.oow * tex_range.z;
    if (grow.w > 0.0 && screen.z > 0.5 && v.oow > 0.0) {
        float w = 1.0 / v.oow;
        z = tex_range.z / max(w - grow.w, w * 0.25);
    }
    o.pos = float4(x, y, saturate(z + tex_range.w), 1.0);
    o.color = v.color / 255.0;
    o.tex = float4(v.tex, v.oow);
    return o;
}

// The geometry shader is left out where the compiler takes no geometry shaders (the display
// compiles the other entry points with QV_NO_GEOMETRY_SHADER defined).
#ifndef QV_NO_GEOMETRY_SHADER
float4 plane_at(float4 a0, float4 gx, float4 gy, float2 d) { return a0 + gx * d.x + gy * d.y; }

[maxvertexcount(3)]
void gs_grow(triangle PsIn v[3], inout TriangleStream<PsIn> stream) {
    PsIn o0 = v[0];
    PsIn o1 = v[1];
    PsIn o2 = v[2];
    if (grow.x > 0.0) {
        float2 half_size = grow.yz * 0.5;
        float2 p0 = v[0].pos.xy * half_size;
        float2 p1 = v[1].pos.xy * half_size;
        float2 p2 = v[2].pos.xy * half_size;
        float2 e1 = p1 - p0;
        float2 e2 = p2 - p0;
        float det = e1.x * e2.y - e2.x * e1.y;
        if (abs(det) >= 0.25) {
            float4 cgx = ((v[1].color - v[0].color) * e2.y - (v[2].color - v[0].color) * e1.y) / det;
            float4 cgy = (e1.x * (v[2].color - v[0].color) - e2.x * (v[1].color - v[0].color)) / det;
            float4 tgx = ((v[1].tex - v[0].tex) * e2.y - (v[2].tex - v[0].tex) * e1.y) / det;
            float4 tgy = (e1.x * (v[2].tex - v[0].tex) - e2.x * (v[1].tex - v[0].tex)) / det;
            float zgx = ((v[1].pos.z - v[0].pos.z) * e2.y - (v[2].pos.z - v[0].pos.z) * e1.y) / det;
            float zgy = (e1.x * (v[2].pos.z - v[0].pos.z) - e2.x * (v[1].pos.z - v[0].pos.z)) / det;
            for (uint k = 0; k < 3; ++k) {
                float2 pk = p0;
                float2 pn = p1;
                float2 pm = p2;
                if (k == 1) { pk = p1; pn = p2; pm = p0; }
                if (k == 2) { pk = p2; pn = p0; pm = p1; }
                float2 u = pk - pn;
                float2 w = pk - pm;
                float lu = length(u);
                float lw = length(w);
                if (lu > 0.001 && lw > 0.001) {
                    float2 bis = u / lu + w / lw;
                    float lb = length(bis);
                    if (lb > 0.001) {
                        float sin_half = sqrt(max((1.0 - dot(u, w) / (lu * lw)) * 0.5, 0.0));
                        float dist = min(grow.x / max(sin_half, 0.25), 4.0 * grow.x);
                        float2 moved = pk + bis / lb * dist;
                        float2 d = moved - p0;
                        PsIn o = o0;
                        if (k == 1) o = o1;
                        if (k == 2) o = o2;
                        o.pos.xy = moved / half_size;
                        o.pos.z = saturate(v[0].pos.z + zgx * d.x + zgy * d.y);
                        o.color = plane_at(v[0].color, cgx, cgy, d);
                        o.tex = plane_at(v[0].tex, tgx, tgy, d);
                        o.tex.z = max(o.tex.z, 1e-9);
                        o.tex.w = max(o.tex.w, 1e-9);
                        if (k == 0) o0 = o; else if (k == 1) o1 = o; else o2 = o;
                    }
                }
            }
        }
    }
    stream.Append(o0);
    stream.Append(o1);
    stream.Append(o2);
}
#endif

// The combine unit written out without user functions, ternaries or macro parameters, so
// that every HLSL compiler we meet takes it. QV_COMBINE3: colour channels from x_fn (function,
// factor, invert), x_lo, x_ot, x_tc (local, other, texture colour) and x_la, x_oa, x_ta (local,
// other and texture alpha) into x_r; QV_COMBINE1: one value from y_fn, y_lo, y_ot, y_ta into y_r.
#define QV_COMBINE3 \
    { \
    float3 k3 = (float(x_fn.y == 1) * x_lo + float(x_fn.y == 2) * x_oa + float(x_fn.y == 3) * x_la + float(x_fn.y == 4) * x_ta + float(x_fn.y == 5) * x_tc + float(x_fn.y == 9) * (1.0 - x_lo) + float(x_fn.y == 10) * (1.0 - x_oa) + float(x_fn.y == 11) * (1.0 - x_la) + float(x_fn.y == 12) * (1.0 - x_ta) + float(x_fn.y == 13) * (1.0 - x_tc) + float(x_fn.y == 6) + float(x_fn.y == 7) + float(x_fn.y == 8) + float(x_fn.y > 13)); \
    x_r = saturate((float(x_fn.x == 1) * x_lo + float(x_fn.x == 2) * x_la + float(x_fn.x == 3) * k3 * x_ot + float(x_fn.x == 4) * (k3 * x_ot + x_lo) + float(x_fn.x == 5) * (k3 * x_ot + x_la) + float(x_fn.x == 6) * (k3 * (x_ot - x_lo)) + float(x_fn.x == 7) * (k3 * (x_ot - x_lo) + x_lo) + float(x_fn.x == 8) * (k3 * (x_ot - x_lo) + x_la) + float(x_fn.x == 9) * (x_lo - k3 * x_lo) + float(x_fn.x == 16) * (x_la - k3 * x_lo) + float(x_fn.x > 9) * (1.0 - float(x_fn.x == 16)) * x_lo)); \
    x_r = x_r + float(x_fn.z != 0) * (1.0 - 2.0 * x_r); \
    }
#define QV_COMBINE1 \
    { \
    float k1 = (float(y_fn.y == 1) * y_lo + float(y_fn.y == 2) * y_ot + float(y_fn.y == 3) * y_lo + float(y_fn.y == 4) * y_ta + float(y_fn.y == 5) * y_ta + float(y_fn.y == 9) * (1.0 - y_lo) + float(y_fn.y == 10) * (1.0 - y_ot) + float(y_fn.y == 11) * (1.0 - y_lo) + float(y_fn.y == 12) * (1.0 - y_ta) + float(y_fn.y == 13) * (1.0 - y_ta) + float(y_fn.y == 6) + float(y_fn.y == 7) + float(y_fn.y == 8) + float(y_fn.y > 13)); \
    y_r = saturate((float(y_fn.x == 1) * y_lo + float(y_fn.x == 2) * y_lo + float(y_fn.x == 3) * k1 * y_ot + float(y_fn.x == 4) * (k1 * y_ot + y_lo) + float(y_fn.x == 5) * (k1 * y_ot + y_lo) + float(y_fn.x == 6) * (k1 * (y_ot - y_lo)) + float(y_fn.x == 7) * (k1 * (y_ot - y_lo) + y_lo) + float(y_fn.x == 8) * (k1 * (y_ot - y_lo) + y_lo) + float(y_fn.x == 9) * (y_lo - k1 * y_lo) + float(y_fn.x == 16) * (y_lo - k1 * y_lo) + float(y_fn.x > 9) * (1.0 - float(y_fn.x == 16)) * y_lo)); \
    y_r = y_r + float(y_fn.z != 0) * (1.0 - 2.0 * y_r); \
    }

// The Glide fog table is read at w; its entry i lies at w = 2^(3 + i / 4) / (8 - i mod 4).

// A compiler without discard (Wine's) gets the program with QV_NO_DISCARD defined: chroma key,
// alpha test and the LFB mode's dropped pixels are then not dropped.
#ifdef QV_NO_DISCARD
#define QV_DISCARD_IF(condition)
#else
#define QV_DISCARD_IF(condition) if (condition) discard;
#endif

// ps_main's work on PsIn i: the colour c and alpha a, or discard (chroma key, alpha test).
// (No macro parameters: some compilers do not pass them on to the macros inside.)
#define QV_SHADE                                                                              \
    uint3 x_fn; float3 x_lo, x_ot, x_tc, x_r; float x_la, x_oa, x_ta;                                  \
    uint3 y_fn; float y_lo, y_ot, y_ta, y_r;                                                           \
    float4 iter = saturate(i.color);                                                                   \
    float4 texel = float4(0.0, 0.0, 0.0, 0.0);                                                         \
    if (flags.y != 0) {                                                                                \
        float2 st = i.tex.xy / max(i.tex.z, 1e-9);                                                     \
        float4 t = tex0.Sample(samp, st / tex_range.xy);                                               \
        float3 zero3 = float3(0.0, 0.0, 0.0);                                                          \
        x_fn = uint3(tc.x, tc.y, flags.x & 4); x_lo = t.rgb; x_ot = zero3; x_tc = t.rgb;               \
        x_la = t.a; x_oa = 0.0; x_ta = t.a;                                                            \
        QV_COMBINE3                                                                                    \
        texel.rgb = x_r;                                                                               \
        y_fn = uint3(tc.z, tc.w, flags.x & 8); y_lo = t.a; y_ot = 0.0; y_ta = t.a;                     \
        QV_COMBINE1                                                                                    \
        texel.a = y_r;                                                                                 \
    }                                                                                                  \
    float3 c_local = iter.rgb;                                                                         \
    if (cc.z == 1) c_local = constant_color.rgb;                                                       \
    float3 c_other = iter.rgb;                                                                         \
    if (cc.w == 1) c_other = texel.rgb;                                                                \
    if (cc.w == 2) c_other = constant_color.rgb;                                                       \
    float a_local = iter.a;                                                                            \
    if (ac.z == 1) a_local = constant_color.a;                                                         \
    if (ac.z == 2) a_local = 0.0;                                                                      \
    float a_other = iter.a;                                                                            \
    if (ac.w == 1) a_other = texel.a;                                                                  \
    if (ac.w == 2) a_other = constant_color.a;                                                         \
    float3 key = floor(c_other * 255.0 + 0.5);                                                         \
    QV_DISCARD_IF(chroma.w > 0.5 && key.r == chroma.r && key.g == chroma.g && key.b == chroma.b)      \
    x_fn = uint3(cc.x, cc.y, flags.x & 1); x_lo = c_local; x_ot = c_other; x_tc = texel.rgb;        \
    x_la = a_local; x_oa = a_other; x_ta = texel.a;                                                    \
    QV_COMBINE3                                                                                        \
    c = x_r;                                                                                           \
    y_fn = uint3(ac.x, ac.y, flags.x & 2); y_lo = a_local; y_ot = a_other; y_ta = texel.a;             \
    QV_COMBINE1                                                                                        \
    a = y_r;                                                                                           \
    float v = floor(a * 255.0 + 0.5);                                                                  \
    float ref = float(flags.w);                                                                        \
    uint test = flags.z;                                                                               \
    float passed = float((test) == (7)) + float((test) == (1)) * float(v < ref) + float((test) == (2)) * float(v == ref) + \
                 float((test) == (3)) * float(v <= ref) + float((test) == (4)) * float(v > ref) +                  \
                 float((test) == (5)) * float(v != ref) + float((test) == (6)) * float(v >= ref);                  \
    QV_DISCARD_IF(passed < 0.5)                                                                        \
    if (fog_color.a > 1.5) {                                                                           \
        float w = clamp(1.0 / max(i.tex.w, 1e-6), 1.0, 52428.0);                                       \
        float base = 1.0;                                                                              \
        uint e = 0;                                                                                    \
        if (w >= base * 2.0) { base = base * 2.0; e = e + 1; }                                         \
        if (w >= base * 2.0) { base = base * 2.0; e = e + 1; }                                         \
        if (w >= base * 2.0) { base = base * 2.0; e = e + 1; }                                         \
        if (w >= base * 2.0) { base = base * 2.0; e = e + 1; }                                         \
        if (w >= base * 2.0) { base = base * 2.0; e = e + 1; }                                         \
        if (w >= base * 2.0) { base = base * 2.0; e = e + 1; }                                         \
        if (w >= base * 2.0) { base = base * 2.0; e = e + 1; }                                         \
        if (w >= base * 2.0) { base = base * 2.0; e = e + 1; }                                         \
        if (w >= base * 2.0) { base = base * 2.0; e = e + 1; }                                         \
        if (w >= base * 2.0) { base = base * 2.0; e = e + 1; }                                         \
        if (w >= base * 2.0) { base = base * 2.0; e = e + 1; }                                         \
        if (w >= base * 2.0) { base = base * 2.0; e = e + 1; }                                         \
        if (w >= base * 2.0) { base = base * 2.0; e = e + 1; }                                         \
        if (w >= base * 2.0) { base = base * 2.0; e = e + 1; }                                         \
        if (w >= base * 2.0) { base = base * 2.0; e = e + 1; }                                         \
        float m = w / base;                                                                            \
        uint k = 0;                                                                                    \
        if (m >= 1.142857) k = 1;                                                                      \
        if (m >= 1.3333) k = 2;                                                                        \
        if (m >= 1.6) k = 3;                                                                           \
        uint n = e * 4 + k;                                                                            \
        if (n > 62) n = 62;                                                                            \
        uint n1 = n + 1;                                                                               \
        float base_i = base;                                                                           \
        if ((n >> 2) < e) base_i = base * 0.5;                                                         \
        float base_j = base_i;                                                                         \
        if ((n1 & 3) == 0) base_j = base_i * 2.0;                                                      \
        float wi = 8.0 * base_i / (8.0 - float(n & 3));                                                \
        float wj = 8.0 * base_j / (8.0 - float(n1 & 3));                                               \
        float f = saturate((w - wi) / (wj - wi));                                                      \
        float4 row0 = fog_table[0];                                                                    \
        float4 row1 = fog_table[0];                                                                    \
        if ((n >> 2) == 1) row0 = fog_table[1];                                                        \
        if ((n1 >> 2) == 1) row1 = fog_table[1];                                                       \
        if ((n >> 2) == 2) row0 = fog_table[2];                                                        \
        if ((n1 >> 2) == 2) row1 = fog_table[2];                                                       \
        if ((n >> 2) == 3) row0 = fog_table[3];                                                        \
        if ((n1 >> 2) == 3) row1 = fog_table[3];                                                       \
        if ((n >> 2) == 4) row0 = fog_table[4];                                                        \
        if ((n1 >> 2) == 4) row1 = fog_table[4];                                                       \
        if ((n >> 2) == 5) row0 = fog_table[5];                                                        \
        if ((n1 >> 2) == 5) row1 = fog_table[5];                                                       \
        if ((n >> 2) == 6) row0 = fog_table[6];                                                        \
        if ((n1 >> 2) == 6) row1 = fog_table[6];                                                       \
        if ((n >> 2) == 7) row0 = fog_table[7];                                                        \
        if ((n1 >> 2) == 7) row1 = fog_table[7];                                                       \
        if ((n >> 2) == 8) row0 = fog_table[8];                                                        \
        if ((n1 >> 2) == 8) row1 = fog_table[8];                                                       \
        if ((n >> 2) == 9) row0 = fog_table[9];                                                        \
        if ((n1 >> 2) == 9) row1 = fog_table[9];                                                       \
        if ((n >> 2) == 10) row0 = fog_table[10];                                                      \
        if ((n1 >> 2) == 10) row1 = fog_table[10];                                                     \
        if ((n >> 2) == 11) row0 = fog_table[11];                                                      \
        if ((n1 >> 2) == 11) row1 = fog_table[11];                                                     \
        if ((n >> 2) == 12) row0 = fog_table[12];                                                      \
        if ((n1 >> 2) == 12) row1 = fog_table[12];                                                     \
        if ((n >> 2) == 13) row0 = fog_table[13];                                                      \
        if ((n1 >> 2) == 13) row1 = fog_table[13];                                                     \
        if ((n >> 2) == 14) row0 = fog_table[14];                                                      \
        if ((n1 >> 2) == 14) row1 = fog_table[14];                                                     \
        if ((n >> 2) == 15) row0 = fog_table[15];                                                      \
        if ((n1 >> 2) == 15) row1 = fog_table[15];                                                     \
        float e0 = row0.x;                                                                             \
        if ((n & 3) == 1) e0 = row0.y;                                                                 \
        if ((n & 3) == 2) e0 = row0.z;                                                                 \
        if ((n & 3) == 3) e0 = row0.w;                                                                 \
        float e1 = row1.x;                                                                             \
        if ((n1 & 3) == 1) e1 = row1.y;                                                                \
        if ((n1 & 3) == 2) e1 = row1.z;                                                                \
        if ((n1 & 3) == 3) e1 = row1.w;                                                                \
        float amount = e0 + (e1 - e0) * f;                                                             \
        c = c + (fog_color.rgb - c) * amount;                                                          \
    } else if (fog_color.a > 0.5) {                                                                    \
        c = c + (fog_color.rgb - c) * iter.a;                                                          \
    }

float4 ps_main(PsIn i) : SV_Target {
    float3 c;
    float a;
    QV_SHADE
    return float4(c, a);
}

CovOut ps_main_cov(PsIn i) {
    float3 c;
    float a;
    QV_SHADE
    CovOut o;
    o.color = float4(c, a);
    o.coverage = float4(1.0, 1.0, 1.0, 1.0);
    return o;
}

// ---- Full-target passes ---------------------------------------------------------------------

BlitOut vs_blit(uint id : SV_VertexID) {
    BlitOut o;
    o.uv = float2((id * 2) & 2, id & 2);
    o.pos = float4(o.uv.x * 2.0 - 1.0, 1.0 - o.uv.y * 2.0, 0.0, 1.0);
    return o;
}

float4 ps_blit(BlitOut i) : SV_Target {
    float4 c = tex0.Sample(samp, i.uv);
    if (blit.y > 0.5) {
        QV_DISCARD_IF(c.a < 0.5)
        return float4(c.rgb, 1.0);
    }
    return float4(pow(saturate(c.rgb), blit.x), 1.0);
}

float4 ps_picture(BlitOut i) : SV_Target {
    float2 t = i.uv * pic_size.xy;
    if (pic_mode.x < 0.5) {
        t = floor(t) + 0.5;
    } else {
        float2 scale = max(pic_size.zw, float2(1.0, 1.0));
        float2 fl = floor(t);
        float2 d = t - fl - 0.5;
        float2 range = 0.5 - 0.5 / scale;
        t = fl + 0.5 + (d - clamp(d, -range, range)) * scale;
    }
    return tex0.Sample(samp, t / pic_size.xy);  // one mip level: level 0
}

float4 ps_resolve(BlitOut i) : SV_Target {
    // Loops written out: Wine's compiler miscompiles loops.
    int2 last = int2(int(blit.z) - 1, int(blit.w) - 1);
    float2 k = blit.xy;
    float2 pos = i.pos.xy;
    float4 sum = float4(0.0, 0.0, 0.0, 0.0);
    float c = 0.0;
    int2 p = int2(0, 0);
    if (k.x > 1.0 || k.y > 1.0) {
        float2 a = (pos - 0.5) * k;
        float2 b = (pos + 0.5) * k;
        float2 i0 = floor(a);
        float wx = 0.0;
        float wy = 0.0;
        wy = max(min(b.y, i0.y + 1.0) - max(a.y, i0.y + 0.0), 0.0);  // 0: outside the footprint
        wx = max(min(b.x, i0.x + 1.0) - max(a.x, i0.x + 0.0), 0.0);
        p = min(int2(i0) + int2(0, 0), last);
        c = cov0.Load(int3(p, 0));
        sum += float4(tex0.Load(int3(p, 0)).rgb * c, c) * wx * wy;
        wx = max(min(b.x, i0.x + 2.0) - max(a.x, i0.x + 1.0), 0.0);
        p = min(int2(i0) + int2(1, 0), last);
        c = cov0.Load(int3(p, 0));
        sum += float4(tex0.Load(int3(p, 0)).rgb * c, c) * wx * wy;
        wx = max(min(b.x, i0.x + 3.0) - max(a.x, i0.x + 2.0), 0.0);
        p = min(int2(i0) + int2(2, 0), last);
        c = cov0.Load(int3(p, 0));
        sum += float4(tex0.Load(int3(p, 0)).rgb * c, c) * wx * wy;
        wx = max(min(b.x, i0.x + 4.0) - max(a.x, i0.x + 3.0), 0.0);
        p = min(int2(i0) + int2(3, 0), last);
        c = cov0.Load(int3(p, 0));
        sum += float4(tex0.Load(int3(p, 0)).rgb * c, c) * wx * wy;
        wy = max(min(b.y, i0.y + 2.0) - max(a.y, i0.y + 1.0), 0.0);  // 0: outside the footprint
        wx = max(min(b.x, i0.x + 1.0) - max(a.x, i0.x + 0.0), 0.0);
        p = min(int2(i0) + int2(0, 1), last);
        c = cov0.Load(int3(p, 0));
        sum += float4(tex0.Load(int3(p, 0)).rgb * c, c) * wx * wy;
        wx = max(min(b.x, i0.x + 2.0) - max(a.x, i0.x + 1.0), 0.0);
        p = min(int2(i0) + int2(1, 1), last);
        c = cov0.Load(int3(p, 0));
        sum += float4(tex0.Load(int3(p, 0)).rgb * c, c) * wx * wy;
        wx = max(min(b.x, i0.x + 3.0) - max(a.x, i0.x + 2.0), 0.0);
        p = min(int2(i0) + int2(2, 1), last);
        c = cov0.Load(int3(p, 0));
        sum += float4(tex0.Load(int3(p, 0)).rgb * c, c) * wx * wy;
        wx = max(min(b.x, i0.x + 4.0) - max(a.x, i0.x + 3.0), 0.0);
        p = min(int2(i0) + int2(3, 1), last);
        c = cov0.Load(int3(p, 0));
        sum += float4(tex0.Load(int3(p, 0)).rgb * c, c) * wx * wy;
        wy = max(min(b.y, i0.y + 3.0) - max(a.y, i0.y + 2.0), 0.0);  // 0: outside the footprint
        wx = max(min(b.x, i0.x + 1.0) - max(a.x, i0.x + 0.0), 0.0);
        p = min(int2(i0) + int2(0, 2), last);
        c = cov0.Load(int3(p, 0));
        sum += float4(tex0.Load(int3(p, 0)).rgb * c, c) * wx * wy;
        wx = max(min(b.x, i0.x + 2.0) - max(a.x, i0.x + 1.0), 0.0);
        p = min(int2(i0) + int2(1, 2), last);
        c = cov0.Load(int3(p, 0));
        sum += float4(tex0.Load(int3(p, 0)).rgb * c, c) * wx * wy;
        wx = max(min(b.x, i0.x + 3.0) - max(a.x, i0.x + 2.0), 0.0);
        p = min(int2(i0) + int2(2, 2), last);
        c = cov0.Load(int3(p, 0));
        sum += float4(tex0.Load(int3(p, 0)).rgb * c, c) * wx * wy;
        wx = max(min(b.x, i0.x + 4.0) - max(a.x, i0.x + 3.0), 0.0);
        p = min(int2(i0) + int2(3, 2), last);
        c = cov0.Load(int3(p, 0));
        sum += float4(tex0.Load(int3(p, 0)).rgb * c, c) * wx * wy;
        wy = max(min(b.y, i0.y + 4.0) - max(a.y, i0.y + 3.0), 0.0);  // 0: outside the footprint
        wx = max(min(b.x, i0.x + 1.0) - max(a.x, i0.x + 0.0), 0.0);
        p = min(int2(i0) + int2(0, 3), last);
        c = cov0.Load(int3(p, 0));
        sum += float4(tex0.Load(int3(p, 0)).rgb * c, c) * wx * wy;
        wx = max(min(b.x, i0.x + 2.0) - max(a.x, i0.x + 1.0), 0.0);
        p = min(int2(i0) + int2(1, 3), last);
        c = cov0.Load(int3(p, 0));
        sum += float4(tex0.Load(int3(p, 0)).rgb * c, c) * wx * wy;
        wx = max(min(b.x, i0.x + 3.0) - max(a.x, i0.x + 2.0), 0.0);
        p = min(int2(i0) + int2(2, 3), last);
        c = cov0.Load(int3(p, 0));
        sum += float4(tex0.Load(int3(p, 0)).rgb * c, c) * wx * wy;
        wx = max(min(b.x, i0.x + 4.0) - max(a.x, i0.x + 3.0), 0.0);
        p = min(int2(i0) + int2(3, 3), last);
        c = cov0.Load(int3(p, 0));
        sum += float4(tex0.Load(int3(p, 0)).rgb * c, c) * wx * wy;
        return sum / (k.x * k.y);
    }
    float2 s = pos * k - 0.5;
    float2 i0 = floor(s);
    float2 f = s - i0;
    p = clamp(int2(i0) + int2(0, 0), int2(0, 0), last);
    c = cov0.Load(int3(p, 0));
    sum += float4(tex0.Load(int3(p, 0)).rgb * c, c) * (1.0 - f.x) * (1.0 - f.y);
    p = clamp(int2(i0) + int2(1, 0), int2(0, 0), last);
    c = cov0.Load(int3(p, 0));
    sum += float4(tex0.Load(int3(p, 0)).rgb * c, c) * f.x * (1.0 - f.y);
    p = clamp(int2(i0) + int2(0, 1), int2(0, 0), last);
    c = cov0.Load(int3(p, 0));
    sum += float4(tex0.Load(int3(p, 0)).rgb * c, c) * (1.0 - f.x) * f.y;
    p = clamp(int2(i0) + int2(1, 1), int2(0, 0), last);
    c = cov0.Load(int3(p, 0));
    sum += float4(tex0.Load(int3(p, 0)).rgb * c, c) * f.x * f.y;
    return sum;
}
