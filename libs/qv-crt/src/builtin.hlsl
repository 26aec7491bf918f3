// The CRT chain's built-in passes: "preprocess" copies the game picture into the chain's
// Original (mirrored by the MVP, turned when SGVertical is set, with the game's gamma), the same
// program at the end of a vertically oriented chain turns the picture back, and "passthrough"
// copies its source unchanged.

cbuffer UBO : register(b0) {
    row_major float4x4 global_MVP;  // byte 0
    float global_SGVertical;        // byte 64
    float global_Gamma;             // byte 68
};

Texture2D<float4> Source : register(t2);
SamplerState Source_sampler : register(s2);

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
    float4 p = mul(input.position, global_MVP);
    if (global_SGVertical != 0.0) {
        p = float4(p.y, p.x, p.z, p.w);
    }
    o.position = p;
    o.uv = input.uv;
    return o;
}

float4 ps_main(VsOut input) : SV_Target {
    float4 c = Source.Sample(Source_sampler, input.uv);
    float3 rgb = saturate(c.rgb);
    if (global_Gamma != 1.0) {
        rgb = pow(rgb, float3(global_Gamma, global_Gamma, global_Gamma));
    }
    return float4(rgb, 1.0);
}

float4 ps_copy(VsOut input) : SV_Target {
    return Source.Sample(Source_sampler, input.uv);
}
