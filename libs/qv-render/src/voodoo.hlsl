// The Voodoo Graphics pixel pipeline as Glide 2.x drives it, and the full-target passes of the
// display. Positions arrive in the game's screen space and are scaled to the target; colours,
// s/w, t/w, 1/w and depth are linear in screen space, textures divide per pixel. Kept simple
// (no array initialisers) so that every HLSL compiler we meet takes it.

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
    float4 blit;           // ps_blit: 1 / gamma, LFB mode; ps_resolve: scene pixels per view pixel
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

struct PsIn {
    float4 pos : SV_Position;
    noperspective float4 color : COLOR0;
    noperspective float4 tex : TEXCOORD0;  // s/w, t/w, 1/w of the texture unit, 1/w of the vertex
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
    float z = screen.z > 0.5 ? v.oow * tex_range.z : v.ooz / 65535.0;
    if (grow.w > 0.0 && screen.z > 0.5 && v.oow > 0.0) {
        float w = 1.0 / v.oow;
        z = tex_range.z / max(w - grow.w, w * 0.25);
    }
    o.pos = float4(x, y, saturate(z + tex_range.w), 1.0);
    o.color = v.color / 255.0;
    o.tex = float4(v.tex, v.oow);
    return o;
}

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
                float2 pk = k == 0 ? p0 : (k == 1 ? p1 : p2);
                float2 pn = k == 0 ? p1 : (k == 1 ? p2 : p0);
                float2 pm = k == 0 ? p2 : (k == 1 ? p0 : p1);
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
                        PsIn o = k == 0 ? o0 : (k == 1 ? o1 : o2);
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

float select_factor(uint f, float local, float local_a, float other_a, float tex_a, float tex_c) {
    if (f == 0) return 0.0;
    if (f == 1) return local;
    if (f == 2) return other_a;
    if (f == 3) return local_a;
    if (f == 4) return tex_a;
    if (f == 5) return tex_c;
    if (f == 9) return 1.0 - local;
    if (f == 10) return 1.0 - other_a;
    if (f == 11) return 1.0 - local_a;
    if (f == 12) return 1.0 - tex_a;
    if (f == 13) return 1.0 - tex_c;
    return 1.0;
}

float apply_function(uint fn, float f, float local, float other, float local_a) {
    if (fn == 0) return 0.0;
    if (fn == 1) return local;
    if (fn == 2) return local_a;
    if (fn == 3) return f * other;
    if (fn == 4) return f * other + local;
    if (fn == 5) return f * other + local_a;
    if (fn == 6) return f * (other - local);
    if (fn == 7) return f * (other - local) + local;
    if (fn == 8) return f * (other - local) + local_a;
    if (fn == 9) return -f * local + local;
    if (fn == 16) return -f * local + local_a;
    return local;
}

float combine(uint fn, uint factor, float local, float other, float local_a, float other_a, float tex_a,
              float tex_c, bool invert) {
    float f = select_factor(factor, local, local_a, other_a, tex_a, tex_c);
    float r = saturate(apply_function(fn, f, local, other, local_a));
    return invert ? 1.0 - r : r;
}

float3 combine3(uint fn, uint factor, float3 local, float3 other, float local_a, float other_a, float tex_a,
                float3 tex_c, bool invert) {
    return float3(combine(fn, factor, local.r, other.r, local_a, other_a, tex_a, tex_c.r, invert),
                  combine(fn, factor, local.g, other.g, local_a, other_a, tex_a, tex_c.g, invert),
                  combine(fn, factor, local.b, other.b, local_a, other_a, tex_a, tex_c.b, invert));
}

float combine1(uint fn, uint factor, float local, float other, float tex_a, bool invert) {
    return combine(fn, factor, local, other, local, other, tex_a, tex_a, invert);
}

float fog_entry(uint i) { return fog_table[i >> 2][i & 3]; }
float fog_position(uint i) { return exp2(3.0 + float(i >> 2)) / (8.0 - float(i & 3)); }

float fog_from_w(float w) {
    w = clamp(w, 1.0, 52428.0);
    float e = floor(log2(w));
    float m = w / exp2(e);
    uint k = m >= 1.6 ? 3 : (m >= 1.3333 ? 2 : (m >= 1.142857 ? 1 : 0));
    uint i = min(uint(e) * 4 + k, 62);
    float wi = fog_position(i);
    float wj = fog_position(i + 1);
    float t = saturate((w - wi) / (wj - wi));
    return lerp(fog_entry(i), fog_entry(i + 1), t);
}

bool alpha_test(float alpha) {
    float v = round(alpha * 255.0);
    float ref = float(flags.w);
    uint f = flags.z;
    if (f == 0) return false;
    if (f == 1) return v < ref;
    if (f == 2) return v == ref;
    if (f == 3) return v <= ref;
    if (f == 4) return v > ref;
    if (f == 5) return v != ref;
    if (f == 6) return v >= ref;
    return true;
}

// False when the pixel is discarded (chroma key, alpha test).
bool shade(PsIn i, out float4 result) {
    result = float4(0.0, 0.0, 0.0, 0.0);
    float4 iter = saturate(i.color);
    float4 texel = float4(0.0, 0.0, 0.0, 0.0);
    if (flags.y != 0) {
        float2 st = i.tex.xy / max(i.tex.z, 1e-9);
        float4 t = tex0.Sample(samp, st / tex_range.xy);
        texel.rgb = combine3(tc.x, tc.y, t.rgb, float3(0.0, 0.0, 0.0), t.a, 0.0, t.a, t.rgb, (flags.x & 4) != 0);
        texel.a = combine1(tc.z, tc.w, t.a, 0.0, t.a, (flags.x & 8) != 0);
    }
    float3 c_local = cc.z == 1 ? constant_color.rgb : iter.rgb;
    float3 c_other = cc.w == 1 ? texel.rgb : (cc.w == 2 ? constant_color.rgb : iter.rgb);
    float a_local = ac.z == 1 ? constant_color.a : (ac.z == 2 ? 0.0 : iter.a);
    float a_other = ac.w == 1 ? texel.a : (ac.w == 2 ? constant_color.a : iter.a);
    if (chroma.w > 0.5 && all(round(c_other * 255.0) == chroma.rgb)) return false;
    float3 color = combine3(cc.x, cc.y, c_local, c_other, a_local, a_other, texel.a, texel.rgb, (flags.x & 1) != 0);
    float alpha = combine1(ac.x, ac.y, a_local, a_other, texel.a, (flags.x & 2) != 0);
    if (!alpha_test(alpha)) return false;
    if (fog_color.a > 1.5)
        color = lerp(color, fog_color.rgb, fog_from_w(1.0 / max(i.tex.w, 1e-6)));
    else if (fog_color.a > 0.5)
        color = lerp(color, fog_color.rgb, iter.a);
    result = float4(color, alpha);
    return true;
}

float4 ps_main(PsIn i) : SV_Target {
    float4 c;
    if (!shade(i, c)) discard;
    return c;
}

CovOut ps_main_cov(PsIn i) {
    CovOut o;
    float4 c;
    if (!shade(i, c)) discard;
    o.color = c;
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
        if (c.a < 0.5) discard;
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
    return tex0.SampleLevel(samp, t / pic_size.xy, 0.0);
}

float4 ps_resolve(BlitOut i) : SV_Target {
    uint sw, sh;
    tex0.GetDimensions(sw, sh);
    int2 last = int2(int(sw) - 1, int(sh) - 1);
    float2 k = blit.xy;
    float2 pos = i.pos.xy;
    float4 sum = float4(0.0, 0.0, 0.0, 0.0);
    if (k.x > 1.0 || k.y > 1.0) {
        float2 a = (pos - 0.5) * k;
        float2 b = (pos + 0.5) * k;
        float2 i0 = floor(a);
        for (int y = 0; y < 4; ++y) {
            float wy = min(b.y, i0.y + y + 1.0) - max(a.y, i0.y + y);
            if (wy <= 0.0) continue;
            for (int x = 0; x < 4; ++x) {
                float wx = min(b.x, i0.x + x + 1.0) - max(a.x, i0.x + x);
                if (wx <= 0.0) continue;
                int2 p = min(int2(i0) + int2(x, y), last);
                float c = cov0.Load(int3(p, 0));
                sum += float4(tex0.Load(int3(p, 0)).rgb * c, c) * wx * wy;
            }
        }
        return sum / (k.x * k.y);
    }
    float2 s = pos * k - 0.5;
    float2 i0 = floor(s);
    float2 f = s - i0;
    for (int oy = 0; oy < 2; ++oy) {
        for (int ox = 0; ox < 2; ++ox) {
            int2 p = clamp(int2(i0) + int2(ox, oy), int2(0, 0), last);
            float weight = (ox == 1 ? f.x : 1.0 - f.x) * (oy == 1 ? f.y : 1.0 - f.y);
            float c = cov0.Load(int3(p, 0));
            sum += float4(tex0.Load(int3(p, 0)).rgb * c, c) * weight;
        }
    }
    return sum;
}
