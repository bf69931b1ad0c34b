// View pass: the photo with its light totals, or one of the maps, into the 8-bit output picture.
#version 450
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(std140, binding = 0) readonly buffer ViewU {
    layout(offset = 0) vec4 m0;
    layout(offset = 16) vec4 m1;
    layout(offset = 32) vec4 m2;
    layout(offset = 48) float exposure;
    layout(offset = 52) float white;
    layout(offset = 56) float zmin;
    layout(offset = 60) float zmax;
    layout(offset = 64) uint w;
    layout(offset = 68) uint h;
    layout(offset = 72) uint mode;
    layout(offset = 76) uint finished;
    layout(offset = 80) uint clip;
    layout(offset = 84) uint glow;
    layout(offset = 88) uint _a;
    layout(offset = 92) uint _b;
    // The part of the photo the picture covers: first photo pixel, photo pixels per picture pixel.
    layout(offset = 96) vec4 region;
} u;

layout(binding = 1) uniform texture2D cam;
layout(std430, binding = 2) readonly buffer GainBuf { vec4 gain[]; };
layout(std430, binding = 3) readonly buffer AddBuf { vec4 add[]; };
layout(std430, binding = 4) readonly buffer GeoBuf { vec4 geo[]; };
layout(std430, binding = 5) readonly buffer AuxBuf { vec4 aux[]; };
layout(binding = 6, rgba8) uniform writeonly image2D out_img;
layout(std430, binding = 7) readonly buffer TransBuf { float trans[]; };

vec4 gain_at(uint j) { return gain[min(j, uint(gain.length()) - 1u)]; }
vec4 add_at(uint j) { return add[min(j, uint(add.length()) - 1u)]; }
vec4 geo_at(uint j) { return geo[min(j, uint(geo.length()) - 1u)]; }
vec4 aux_at(uint j) { return aux[min(j, uint(aux.length()) - 1u)]; }
float trans_at(uint j) { return trans[min(j, uint(trans.length()) - 1u)]; }

float clampw(float e, float lo, float hi) { return min(max(e, lo), hi); }
vec3 clampw3(vec3 e, float lo, float hi) { return min(max(e, vec3(lo)), vec3(hi)); }

float s(float e0, float e1, float x) {
    float t = clampw((x - e0) / (e1 - e0), 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

vec3 shoulder(vec3 v) {
    vec3 r;
    for (int k = 0; k < 3; k++) r[k] = v[k] <= 0.8 ? v[k] : 1.0 - 0.2 * exp(-(v[k] - 0.8) / 0.2);
    return r;
}

vec3 curve(vec3 v) { return clampw3(v * (2.51 * v + 0.03) / (v * (2.43 * v + 0.59) + 0.14), 0.0, 1.0); }

vec3 srgb(vec3 v) {
    vec3 r;
    for (int k = 0; k < 3; k++) {
        r[k] = v[k] < 0.0031308 ? 12.92 * v[k] : 1.055 * pow(max(v[k], 1e-6), 1.0 / 2.4) - 0.055;
    }
    return r;
}

uint map_index(float px, float py) {
    int xi = int(clampw(px, 0.0, float(u.w - 1u)));
    int yi = int(clampw(py, 0.0, float(u.h - 1u)));
    return uint(yi) * u.w + uint(xi);
}

void main() {
    ivec2 size = imageSize(out_img);
    uint x = gl_GlobalInvocationID.x;
    uint y = gl_GlobalInvocationID.y;
    if (x >= uint(size.x) || y >= uint(size.y)) return;

    // Where the picture pixel's centre lies on the photo, in photo pixels.
    ivec2 photo_size = textureSize(cam, 0);
    bool own_size = u.region.z == 1.0 && u.region.w == 1.0;
    vec2 q = u.region.xy + (vec2(float(x), float(y)) + 0.5) * u.region.zw;
    vec2 p = vec2(q.x / float(photo_size.x) * float(u.w) - 0.5, q.y / float(photo_size.y) * float(u.h) - 0.5);
    vec2 b = floor(p);
    vec2 f = p - b;
    uint i00 = map_index(b.x, b.y);
    uint i10 = map_index(b.x + 1.0, b.y);
    uint i01 = map_index(b.x, b.y + 1.0);
    uint i11 = map_index(b.x + 1.0, b.y + 1.0);
    vec3 Gt = mix(mix(gain_at(i00).rgb, gain_at(i10).rgb, f.x), mix(gain_at(i01).rgb, gain_at(i11).rgb, f.x), f.y);
    vec3 At = mix(mix(add_at(i00).rgb, add_at(i10).rgb, f.x), mix(add_at(i01).rgb, add_at(i11).rgb, f.x), f.y);
    vec2 r = roundEven(p);
    uint ni = map_index(r.x, r.y);

    vec3 photo;
    if (own_size) {
        photo = texelFetch(cam, ivec2(u.region.xy) + ivec2(x, y), 0).rgb;
    } else {
        // A picture smaller than the photo: the mean of 2 × 2 photo pixels spread over it, as
        // the window's own filter would draw the photo; more would cost as much as the photo.
        ivec2 n = ivec2(clamp(ceil(u.region.zw), vec2(1.0), vec2(2.0)));
        vec2 corner = q - 0.5 * u.region.zw;
        vec3 sum = vec3(0.0);
        for (int j = 0; j < n.y; j++)
            for (int k = 0; k < n.x; k++) {
                vec2 at = corner + (vec2(float(k), float(j)) + 0.5) / vec2(n) * u.region.zw;
                ivec2 t = clamp(ivec2(floor(at)), ivec2(0), photo_size - 1);
                sum += texelFetch(cam, t, 0).rgb;
            }
        photo = sum / float(n.x * n.y);
    }
    vec3 c = vec3(0.0);
    if (u.mode <= 2u) {
        vec3 lin = photo;
        if (u.mode == 0u) {
            lin = photo * (1.0 + Gt) + At;
            if (u.finished == 1u) lin = max(photo, shoulder(lin));
        } else if (u.mode == 2u) {
            lin = 0.18 * u.white * Gt + At;
        }
        if (u.finished == 0u) {
            float full = u.mode == 2u ? 0.0 : s(0.9, 1.0, min(min(photo.r, photo.g), photo.b));
            lin *= mix(vec3(u.m0.w, u.m1.w, u.m2.w), vec3(1.0), full);
        }
        vec3 rgb = vec3(dot(u.m0.xyz, lin), dot(u.m1.xyz, lin), dot(u.m2.xyz, lin)) * u.exposure;
        if (u.finished == 1u) {
            c = srgb(clampw3(rgb, 0.0, 1.0));
        } else {
            c = srgb(curve(max(rgb, vec3(0.0)) * 0.72));
        }
        if (u.clip == 1u && u.mode <= 1u) {
            float top = max(max(c.r, c.g), c.b);
            if (top >= 0.998) {
                c = vec3(1.0, 0.05, 0.05);
            } else if (top <= 0.006) {
                c = vec3(0.1, 0.3, 1.0);
            }
        }
    } else if (u.mode == 3u) {
        float d = geo_at(ni).w;
        c = vec3((1.0 / d - 1.0 / u.zmax) / (1.0 / u.zmin - 1.0 / u.zmax));
    } else if (u.mode == 4u) {
        vec3 n = geo_at(ni).xyz;
        c = vec3(n.x, -n.y, -n.z) * 0.5 + 0.5;
    } else if (u.mode == 5u) {
        c = vec3(min(aux_at(ni).x, 1.0));
    } else if (u.mode == 6u) {
        c = aux_at(ni).yzw;
    } else {
        c = u.glow == 1u ? vec3(trans_at(ni)) : vec3(0.0);
    }
    imageStore(out_img, ivec2(x, y), vec4(clampw3(c, 0.0, 1.0), 1.0));
}
