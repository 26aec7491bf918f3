// The Voodoo Graphics pixel pipeline as Glide 2.x drives it, and the full-target passes of the
// display. Positions arrive in the game's screen space and are scaled to the target; colours,
// s/w, t/w, 1/w and depth are linear in screen space, textures divide per pixel.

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
    // Larger is nearer in both depth modes.
    float z = screen.z > 0.5 ? v.oow * tex_range.z : v.ooz / 65535.0;
    if (grow.w > 0.0 && screen.z > 0.5 && v.oow > 0.0) {
        // A decal tested as if grow.w units nearer, never nearer than a quarter of its distance.
        float w = 1.0 / v.oow;
        z = tex_range.z / max(w - grow.w, w * 0.25);
    }
    o.pos = float4(x, y, saturate(z + tex_range.w), 1.0);
    o.color = v.color / 255.0;
    o.tex = float4(v.tex, v.oow);
    return o;
}

// Grows a triangle by grow.x pixels along its corners' bisectors, closing the hairline cracks
// between polygons whose edges do not meet. Every attribute is taken from the triangle's planes
// at the moved corner, so the texture mapping does not change.
[maxvertexcount(3)]
void gs_grow(triangle PsIn v[3], inout TriangleStream<PsIn> stream) {
    float2 half_size = grow.yz * 0.5;
    float2 p[3] = {v[0].pos.xy * half_size, v[1].pos.xy * half_size, v[2].pos.xy * half_size};
    float2 e1 = p[1] - p[0];
    float2 e2 = p[2] - p[0];
    float det = e1.x * e2.y - e2.x * e1.y;
    if (grow.x <= 0.0 || abs(det) < 0.25) {
        stream.Append(v[0]);
        stream.Append(v[1]);
        stream.Append(v[2]);
        return;
    }
    // Per-pixel gradients from corner 0.
    float4 cgx = ((v[1].color - v[0].color) * e2.y - (v[2].color - v[0].color) * e1.y) / det;
    float4 cgy = (e1.x * (v[2].color - v[0].color) - e2.x * (v[1].color - v[0].color)) / det;
    float4 tgx = ((v[1].tex - v[0].tex) * e2.y - (v[2].tex - v[0].tex) * e1.y) / det;
    float4 tgy = (e1.x * (v[2].tex - v[0].tex) - e2.x * (v[1].tex - v[0].tex)) / det;
    float zgx = ((v[1].pos.z - v[0].pos.z) * e2.y - (v[2].pos.z - v[0].pos.z) * e1.y) / det;
    float zgy = (e1.x * (v[2].pos.z - v[0].pos.z) - e2.x * (v[1].pos.z - v[0].pos.z)) / det;
    [unroll] for (uint k = 0; k < 3; ++k) {
        PsIn o = v[k];
        float2 u = p[k] - p[(k + 1) % 3];
        float2 w = p[k] - p[(k + 2) % 3];
        float lu = length(u);
        float lw = length(w);
        float2 bis = u / max(lu, 1e-6) + w / max(lw, 1e-6);
        float lb = length(bis);
        if (lu > 0.001 && lw > 0.001 && lb > 0.001) {
            float sin_half = sqrt(max((1.0 - dot(u, w) / (lu * lw)) * 0.5, 0.0));
            float dist = min(grow.x / max(sin_half, 0.25), 4.0 * grow.x);
            float2 moved = p[k] + bis / lb * dist;
            float2 d = moved - p[0];
            o.pos.xy = moved / half_size;
            o.pos.z = saturate(v[0].pos.z + zgx * d.x + zgy * d.y);
            o.color = v[0].color + cgx * d.x + cgy * d.y;
            o.tex = v[0].tex + tgx * d.x + tgy * d.y;
            o.tex.zw = max(o.tex.zw, 1e-9);
        }
        stream.Append(o);
    }
}

// The Glide combine factors.
float select_factor(uint factor, float local, float local_a, float other_a, float tex_a, float tex_c) {
    switch (factor) {
    case 0: return 0.0;
    case 1: return local;
    case 2: return other_a;
    case 3: return local_a;
    case 4: return tex_a;
    case 5: return tex_c;
    case 9: return 1.0 - local;
    case 10: return 1.0 - other_a;
    case 11: return 1.0 - local_a;
    case 12: return 1.0 - tex_a;
    case 13: return 1.0 - tex_c;
    default: return 1.0;
    }
}

// The Glide combine functions with the factor f.
float apply_function(uint function, float f, float local, float other, float local_a) {
    switch (function) {
    case 0: return 0.0;
    case 1: return local;
    case 2: return local_a;
    case 3: return f * other;
    case 4: return f * other + local;
    case 5: return f * other + local_a;
    case 6: return f * (other - local);
    case 7: return f * (other - local) + local;
    case 8: return f * (other - local) + local_a;
    case 9: return -f * local + local;
    case 16: return -f * local + local_a;
    default: return local;
    }
}

// One channel of a combine unit: function, factor, invert; saturated before it is inverted.
float combine(uint3 unit, float local, float other, float local_a, float other_a, float tex_a, float tex_c) {
    float f = select_factor(unit.y, local, local_a, other_a, tex_a, tex_c);
    float r = saturate(apply_function(unit.x, f, local, other, local_a));
    return unit.z != 0 ? 1.0 - r : r;
}

float3 combine3(uint3 unit, float3 local, float3 other, float local_a, float other_a, float tex_a, float3 tex_c) {
    return float3(combine(unit, local.r, other.r, local_a, other_a, tex_a, tex_c.r),
                  combine(unit, local.g, other.g, local_a, other_a, tex_a, tex_c.g),
                  combine(unit, local.b, other.b, local_a, other_a, tex_a, tex_c.b));
}

float combine1(uint3 unit, float local, float other, float tex_a) {
    return combine(unit, local, other, local, other, tex_a, tex_a);
}

// The alpha test of alpha (0..1) against the reference by the Glide function.
bool alpha_passes(float alpha) {
    float v = round(alpha * 255.0);
    float ref = float(flags.w);
    switch (flags.z) {
    case 0: return false;
    case 1: return v < ref;
    case 2: return v == ref;
    case 3: return v <= ref;
    case 4: return v > ref;
    case 5: return v != ref;
    case 6: return v >= ref;
    default: return true;
    }
}

// The Glide fog table read at w: entry i lies at w = 2^(3 + i / 4) / (8 - i mod 4), from 1 to 52428.
float fog_position(uint i) {
    return exp2(3.0 + float(i >> 2)) / (8.0 - float(i & 3));
}

float fog_from_w(float w) {
    w = clamp(w, 1.0, 52428.0);
    float e = floor(log2(w));
    float m = w / exp2(e);
    uint k = m >= 1.6 ? 3 : m >= 1.3333 ? 2 : m >= 1.142857 ? 1 : 0;
    uint i = min(uint(e) * 4 + k, 62);
    float wi = fog_position(i);
    float t = saturate((w - wi) / (fog_position(i + 1) - wi));
    return lerp(fog_table[i >> 2][i & 3], fog_table[(i + 1) >> 2][(i + 1) & 3], t);
}

// ps_main's work: the pixel's colour and alpha, or discard (chroma key, alpha test).
float4 shade(PsIn i) {
    float4 iter = saturate(i.color);
    float4 texel = float4(0.0, 0.0, 0.0, 0.0);
    if (flags.y != 0) {
        float4 t = tex0.Sample(samp, i.tex.xy / max(i.tex.z, 1e-9) / tex_range.xy);
        texel.rgb = combine3(uint3(tc.xy, flags.x & 4), t.rgb, float3(0.0, 0.0, 0.0), t.a, 0.0, t.a, t.rgb);
        texel.a = combine1(uint3(tc.zw, flags.x & 8), t.a, 0.0, t.a);
    }
    float3 c_local = cc.z == 1 ? constant_color.rgb : iter.rgb;
    float3 c_other = cc.w == 1 ? texel.rgb : cc.w == 2 ? constant_color.rgb : iter.rgb;
    float a_local = ac.z == 1 ? constant_color.a : ac.z == 2 ? 0.0 : iter.a;
    float a_other = ac.w == 1 ? texel.a : ac.w == 2 ? constant_color.a : iter.a;
    if (chroma.w > 0.5 && all(round(c_other * 255.0) == chroma.rgb)) discard;
    float3 c = combine3(uint3(cc.xy, flags.x & 1), c_local, c_other, a_local, a_other, texel.a, texel.rgb);
    float a = combine1(uint3(ac.xy, flags.x & 2), a_local, a_other, texel.a);
    if (!alpha_passes(a)) discard;
    if (fog_color.a > 1.5) c = lerp(c, fog_color.rgb, fog_from_w(1.0 / max(i.tex.w, 1e-6)));
    else if (fog_color.a > 0.5) c = lerp(c, fog_color.rgb, iter.a);
    return float4(c, a);
}

float4 ps_main(PsIn i) : SV_Target {
    return shade(i);
}

// While render-scaled: the coverage target marks where a 3D polygon drew.
CovOut ps_main_cov(PsIn i) {
    CovOut o;
    o.color = shade(i);
    o.coverage = float4(1.0, 1.0, 1.0, 1.0);
    return o;
}

// ---- Full-target passes ---------------------------------------------------------------------

// One triangle over the whole target, uv running 0..1 across it.
BlitOut vs_blit(uint id : SV_VertexID) {
    BlitOut o;
    o.uv = float2((id * 2) & 2, id & 2);
    o.pos = float4(o.uv.x * 2.0 - 1.0, 1.0 - o.uv.y * 2.0, 0.0, 1.0);
    return o;
}

float4 ps_blit(BlitOut i) : SV_Target {
    float4 c = tex0.Sample(samp, i.uv);
    if (blit.y > 0.5) {
        // A frame-buffer image: the pixels the game did not write show what lies beneath.
        if (c.a < 0.5) discard;
        return float4(c.rgb, 1.0);
    }
    return float4(pow(saturate(c.rgb), blit.x), 1.0);
}

// A premultiplied picture with a transparent border of one texel: nearest, or sharp (every texel
// a flat block; only the last target pixel of a block blends with the next texel).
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
    return tex0.SampleLevel(samp, t / pic_size.xy, 0.0);
}

// A scene pixel premultiplied by its coverage.
float4 covered(int2 p) {
    float c = cov0.Load(int3(p, 0));
    return float4(tex0.Load(int3(p, 0)).rgb * c, c);
}

// The 3D layer of the scene over the view target, premultiplied by its coverage.
float4 ps_resolve(BlitOut i) : SV_Target {
    int2 last = int2(blit.zw) - 1;
    float2 k = blit.xy;
    if (k.x > 1.0 || k.y > 1.0) {
        // The scene is larger: a box filter with exact area weights over the view pixel's
        // footprint, at most 4 x 4 scene pixels.
        float2 a = (i.pos.xy - 0.5) * k;
        float2 b = (i.pos.xy + 0.5) * k;
        float2 i0 = floor(a);
        float4 sum = float4(0.0, 0.0, 0.0, 0.0);
        [unroll] for (int y = 0; y < 4; ++y) {
            float wy = min(b.y, i0.y + y + 1) - max(a.y, i0.y + y);
            [unroll] for (int x = 0; x < 4; ++x) {
                float wx = min(b.x, i0.x + x + 1) - max(a.x, i0.x + x);
                if (wx > 0.0 && wy > 0.0) sum += covered(min(int2(i0) + int2(x, y), last)) * (wx * wy);
            }
        }
        return sum / (k.x * k.y);
    }
    // Bilinear.
    float2 s = i.pos.xy * k - 0.5;
    float2 i0 = floor(s);
    float2 f = s - i0;
    int2 p = int2(i0);
    float4 top = lerp(covered(clamp(p, 0, last)), covered(clamp(p + int2(1, 0), 0, last)), f.x);
    float4 bottom = lerp(covered(clamp(p + int2(0, 1), 0, last)), covered(clamp(p + int2(1, 1), 0, last)), f.x);
    return lerp(top, bottom, f.y);
}
