// The shaders of the CRT test pack. Every pass uses the chain's vertex layout (a float4
// position, TEXCOORD0, and a float2 texture coordinate, TEXCOORD1), the uniform block at b0 and
// the push block at b1. Kept simple (no array initialisers, no user functions) so that every
// HLSL compiler we meet takes it.

cbuffer UBO : register(b0) {
    row_major float4x4 global_MVP;  // byte 0
    float4 global_OutputSize;       // byte 64
    float4 global_SourceSize;       // byte 80
    float4 global_HalfSize;         // byte 96
    float4 global_MaskSize;         // byte 112
};

cbuffer Push : register(b1) {
    float params_ScanlineDark;  // byte 0
    uint params_FrameCount;     // byte 4
    float params_MaskStrength;  // byte 8
    float params_Glow;          // byte 12
};

Texture2D<float4> Source : register(t0);
SamplerState Source_sampler : register(s0);
Texture2D<float4> Half : register(t1);
SamplerState Half_sampler : register(s1);
Texture2D<float4> Mask : register(t2);
SamplerState Mask_sampler : register(s2);
Texture2D<float4> PassFeedback1 : register(t3);
SamplerState PassFeedback1_sampler : register(s3);
Texture2D<float4> OriginalHistory2 : register(t4);
SamplerState OriginalHistory2_sampler : register(s4);

struct VsIn {
    float4 position : TEXCOORD0;
    float2 uv : TEXCOORD1;
};

struct VsOut {
    float2 uv : TEXCOORD0;
    float4 position : SV_Position;
};

VsOut vs_main(VsIn input) {
    VsOut o;
    o.position = mul(input.position, global_MVP);
    o.uv = input.uv;
    return o;
}

// Every odd output row is multiplied by ScanlineDark.
float4 ps_scanline(VsOut input) : SV_Target {
    float4 c = Source.Sample(Source_sampler, input.uv);
    float row = floor(input.uv.y * global_OutputSize.y);
    if (row - 2.0 * floor(row * 0.5) >= 1.0) {
        c.rgb = c.rgb * params_ScanlineDark;
    }
    return c;
}

// The first pass of the two-pass preset: its source, brightened by Glow.
float4 ps_glow(VsOut input) : SV_Target {
    float4 c = Source.Sample(Source_sampler, input.uv);
    return float4(saturate(c.rgb * (1.0 + params_Glow)), 1.0);
}

// The second pass: the half-size picture through its alias, a lookup mask, the previous frame's
// output and an older original mixed in, and a frame-count stripe.
float4 ps_mask(VsOut input) : SV_Target {
    float4 c = Half.Sample(Half_sampler, input.uv);
    float4 m = Mask.Sample(Mask_sampler, input.uv * global_OutputSize.xy * global_MaskSize.zw);
    float4 f = PassFeedback1.Sample(PassFeedback1_sampler, input.uv);
    float4 h = OriginalHistory2.Sample(OriginalHistory2_sampler, input.uv);
    float3 rgb = c.rgb * (1.0 - params_MaskStrength) + c.rgb * m.rgb * params_MaskStrength;
    rgb = rgb * 0.9 + f.rgb * 0.05 + h.rgb * 0.05;
    if (params_FrameCount == 0) {
        rgb = rgb * 0.5;
    }
    return float4(rgb, 1.0);
}
