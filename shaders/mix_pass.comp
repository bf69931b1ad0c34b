// Mix pass: adds one light's sums (and its air) into the photo's running totals gain and add.
#version 450
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(std140, binding = 0) readonly buffer MixU {
    layout(offset = 0) vec4 color;
    layout(offset = 16) float shine;
    layout(offset = 20) float haze;
    layout(offset = 24) float white;
    layout(offset = 28) uint first;
    layout(offset = 32) uint w;
    layout(offset = 36) uint h;
    layout(offset = 40) uint lights;
    layout(offset = 44) uint aired;
    layout(offset = 48) vec4 air;
    layout(offset = 64) vec4 dust;
} u;

layout(std430, binding = 1) readonly buffer AccBuf { vec4 acc[]; };
layout(std430, binding = 2) buffer GainBuf { vec4 gain[]; };
layout(std430, binding = 3) buffer AddBuf { vec4 add[]; };
layout(std430, binding = 4) readonly buffer AuxBuf { vec4 aux[]; };
layout(binding = 5) uniform texture2D cam;
layout(std430, binding = 6) readonly buffer AirBuf { vec4 airs[]; };
layout(std430, binding = 7) readonly buffer GeoBuf { vec4 geo[]; };

vec4 acc_at(uint j) { return acc[min(j, uint(acc.length()) - 1u)]; }
vec4 aux_at(uint j) { return aux[min(j, uint(aux.length()) - 1u)]; }
vec4 air_at(uint j) { return airs[min(j, uint(airs.length()) - 1u)]; }
vec4 geo_at(uint j) { return geo[min(j, uint(geo.length()) - 1u)]; }

float clampw(float e, float lo, float hi) { return min(max(e, lo), hi); }
vec3 clampw3(vec3 e, float lo, float hi) { return min(max(e, vec3(lo)), vec3(hi)); }

void main() {
    uint x = gl_GlobalInvocationID.x;
    uint y = gl_GlobalInvocationID.y;
    if (x >= u.w || y >= u.h) return;
    uint i = y * u.w + x;
    if (i >= uint(gain.length()) || i >= uint(add.length())) return;

    vec4 G = vec4(0.0);
    vec4 A = vec4(0.0);
    if (u.first == 0u) {
        G = gain[i];
        A = add[i];
    }

    if (u.lights == 1u) {
        vec4 a = acc_at(i);
        vec4 S = a / max(a.w, 1.0);
        // Metal reflects in its own colour, averaged over the photo so its grain stays out.
        float metal = aux_at(i).z;
        vec3 tint = vec3(1.0);
        if (metal >= 0.02) {
            ivec2 size = textureSize(cam, 0);
            int stp = max(size.x / int(u.w), 1);
            ivec2 c = ivec2(int(clampw(floor((float(x) + 0.5) / float(u.w) * float(size.x)), 0.0, float(size.x - 1))),
                            int(clampw(floor((float(y) + 0.5) / float(u.h) * float(size.y)), 0.0, float(size.y - 1))));
            vec3 mean = vec3(0.0);
            for (int j = -2; j <= 2; j++) {
                for (int k = -2; k <= 2; k++) {
                    ivec2 t = clamp(c + ivec2(k, j) * stp, ivec2(0), size - 1);
                    mean += texelFetch(cam, t, 0).rgb;
                }
            }
            mean /= 25.0;
            tint = mix(vec3(1.0), clampw3(mean / u.white * 1.5, 0.05, 1.0), metal);
        }
        G += u.color * S.x;
        A += u.color * (vec4(tint, 0.0) * S.y * u.shine + vec4(S.z * u.haze * u.haze * 0.05)) * u.white;
    }

    if (u.aired == 1u) {
        // Mist, smoke and rays are smoothed over neighbours at about the same distance; dust stays sharp.
        float z = geo_at(i).w;
        vec4 sum = vec4(0.0);
        float ks = 0.0;
        for (int dy = -3; dy <= 3; dy++) {
            for (int dx = -3; dx <= 3; dx++) {
                int xx = int(x) + dx;
                int yy = int(y) + dy;
                if (xx < 0 || yy < 0 || xx >= int(u.w) || yy >= int(u.h)) continue;
                uint j = uint(yy) * u.w + uint(xx);
                float dz = (geo_at(j).w - z) / (0.06 * z);
                float k = exp(-dz * dz - float(dx * dx + dy * dy) * 0.12);
                sum += k * air_at(j);
                ks += k;
            }
        }
        vec4 sm = sum / ks;
        sm.z = air_at(i).z;
        vec4 S = sm * u.air;
        float top = S.z * max(max(u.dust.r, u.dust.g), u.dust.b);
        A += (u.color * (S.x + S.y + S.w) + u.dust * S.z / (1.0 + top / 0.9)) * u.white;
    }

    gain[i] = G;
    add[i] = A;
}
