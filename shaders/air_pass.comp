// Air pass: one light's mist, smoke, dust and rays along each view ray, accumulated over runs.
#version 450
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(std140, binding = 0) readonly buffer AirU {
    layout(offset = 0) vec3 pos;
    layout(offset = 12) float size;
    layout(offset = 16) float fx;
    layout(offset = 20) float fy;
    layout(offset = 24) uint w;
    layout(offset = 28) uint h;
    layout(offset = 32) uint frame;
    layout(offset = 36) uint samples;
    layout(offset = 40) uint shadows;
    layout(offset = 44) uint on;
    layout(offset = 48) float reach;
    layout(offset = 52) float spread;
    layout(offset = 56) float inner;
    layout(offset = 60) float outer;
    layout(offset = 64) vec3 aim;
    layout(offset = 76) uint cone;
    layout(offset = 80) uint glow;
    layout(offset = 84) uint seed;
    layout(offset = 88) float scene;
    layout(offset = 92) float ground;
    layout(offset = 96) vec4 mist;
    layout(offset = 112) vec4 smoke;
    layout(offset = 128) vec4 dust;
    layout(offset = 144) vec4 rays;
} u;

layout(std430, binding = 1) readonly buffer GeoBuf { vec4 geo[]; };
layout(std430, binding = 2) readonly buffer AuxBuf { vec4 aux[]; };
layout(std430, binding = 3) readonly buffer TransBuf { float trans[]; };
layout(std430, binding = 4) readonly buffer BackBuf { vec4 back[]; };
layout(std430, binding = 5) buffer AirBuf { vec4 air[]; };

vec4 geo_at(uint j) { return geo[min(j, uint(geo.length()) - 1u)]; }
vec4 aux_at(uint j) { return aux[min(j, uint(aux.length()) - 1u)]; }
float trans_at(uint j) { return trans[min(j, uint(trans.length()) - 1u)]; }
vec4 back_at(uint j) { return back[min(j, uint(back.length()) - 1u)]; }

float clampw(float e, float lo, float hi) { return min(max(e, lo), hi); }

float s(float e0, float e1, float x) {
    float t = clampw((x - e0) / (e1 - e0), 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

uint mixup(uint v) {
    uint st = v * 747796405u + 2891336453u;
    uint r = ((st >> ((st >> 28u) + 4u)) ^ st) * 277803737u;
    return (r >> 22u) ^ r;
}

uint state;
float rnd() {
    state = mixup(state);
    return float(state) / 4294967296.0;
}

vec3 rnd3() {
    float a = rnd();
    float b = rnd();
    float c = rnd();
    return vec3(a, b, c);
}

// Float to int saturating like a WGSL conversion, so lattice points never overflow.
int toi(float v) { return int(clampw(v, -2147483520.0, 2147483520.0)); }

uint hash3(ivec3 p, uint sd) { return mixup(uint(p.x) + mixup(uint(p.y) + mixup(uint(p.z) + sd))); }
float unit(uint hv) { return float(hv) / 4294967296.0; }

float noise(vec3 p, uint sd) {
    vec3 b = floor(p);
    vec3 f = p - b;
    vec3 t = f * f * f * (f * (6.0 * f - 15.0) + 10.0);
    ivec3 bi = ivec3(toi(b.x), toi(b.y), toi(b.z));
    float v[8];
    for (int k = 0; k < 8; k++) {
        v[k] = unit(hash3(bi + ivec3(k & 1, (k >> 1) & 1, k >> 2), sd));
    }
    float x0 = mix(v[0], v[1], t.x);
    float x1 = mix(v[2], v[3], t.x);
    float x2 = mix(v[4], v[5], t.x);
    float x3 = mix(v[6], v[7], t.x);
    float y0 = mix(x0, x1, t.y);
    float y1 = mix(x2, x3, t.y);
    return mix(y0, y1, t.z);
}

float clouds(vec3 p, uint sd) {
    return 0.53 * noise(p, sd) + 0.27 * noise(2.03 * p + 7.1, sd + 1u) + 0.13 * noise(4.1 * p + 3.7, sd + 2u) +
           0.07 * noise(8.3 * p + 1.3, sd + 3u);
}

float mist_density(vec3 q) {
    vec3 p = q / u.scene / u.mist.y * vec3(1.0, 2.6, 0.6);
    float wave = (noise(0.5 * p, u.seed + 110u) - 0.5) * 0.25;
    float up = (u.ground + u.mist.w * q.z - q.y) * u.fy / max(q.z, 0.5 * u.scene);
    float low = exp(-u.mist.z * 5.5 * max(up - 0.08 + wave, 0.0)) * (1.0 + 2.0 * u.mist.z);
    float c = clouds(p + (noise(1.3 * p, u.seed + 111u) - 0.5) * 1.2, u.seed + 100u);
    return low * mix(1.0, 3.4 * s(0.42, 0.75, c), u.mist.x);
}

float smoke_density(vec3 q) {
    vec3 p = q / u.scene / u.smoke.y * vec3(1.0, 0.7, 0.55);
    uint sd = u.seed + 200u;
    float k = u.smoke.z;
    p += (vec3(noise(0.8 * p, sd), noise(0.8 * p + 5.2, sd + 1u), noise(0.8 * p + 9.4, sd + 2u)) - 0.5) * 3.0 * k;
    p += (vec3(noise(1.9 * p, sd + 3u), noise(1.9 * p + 3.1, sd + 4u), 0.5) - 0.5) * 1.5 * k;
    float puff = s(0.45, 0.72, clouds(p, sd + 10u));
    float a = 1.0 - abs(2.0 * noise(1.1 * p, sd + 20u) - 1.0);
    float b = 1.0 - abs(2.0 * noise(2.7 * p + 2.0, sd + 21u) - 1.0);
    float a3 = a * a * a;
    float b5 = b * b * b * b * b;
    float wisp = (a3 * a3 * a3 * 2.4 + b5 * b5) * s(0.36, 0.62, noise(0.45 * p, sd + 22u));
    return mix(1.0, 3.6 * mix(puff, wisp * 1.3 + puff * 0.35, k), u.smoke.x);
}

float beam(vec3 d) {
    if (u.cone == 0u) return 1.0;
    return s(u.outer, u.inner, dot(d, u.aim));
}

// The light's line (Lamp).
vec3 axis;
float t0;
float t1;

vec3 nearest(vec3 q) { return u.pos + axis * clampw(dot(q - u.pos, axis), t0, t1); }

uint pixel_of(vec2 p) {
    uint px = uint(clampw(floor(p.x * float(u.w)), 0.0, float(u.w - 1u)));
    uint py = uint(clampw(floor(p.y * float(u.h)), 0.0, float(u.h - 1u)));
    return py * u.w + px;
}

float clear_path(vec3 o, vec3 l) {
    if (u.shadows == 0u) return 1.0;
    vec3 dir = l - o;
    float jit = rnd();
    float most = 0.0;
    for (int k = 0; k < 28; k++) {
        vec3 q = o + dir * ((float(k) + jit) / 28.0 * 0.98);
        if (q.z <= 0.02) break;
        vec2 p = vec2(q.x / q.z * u.fx + 0.5, q.y / q.z * u.fy + 0.5);
        if (!(p.x >= 0.0 && p.x < 1.0 && p.y >= 0.0 && p.y < 1.0)) continue;
        uint j = pixel_of(p);
        float behind = q.z - geo_at(j).w;
        float thick = aux_at(j).x;
        if (behind > 0.0 && thick >= 0.0 && behind < thick + 0.01) {
            float block = s(0.004 * q.z, 0.015 * q.z, behind);
            if (u.glow == 1u) block *= 1.0 - trans_at(j) * 0.95;
            most = max(most, block);
            if (most > 0.99) return 0.0;
        }
    }
    return 1.0 - most;
}

float fall(float r2) {
    return pow(1.0 + r2 / 0.25, 1.0 - 1.0 / u.reach) / (r2 + 0.02 + 0.025 * min(2.0 * u.spread, 1.0));
}

float towards(vec3 d, vec3 view, float g) {
    float k = 1.0 + g * g + 2.0 * g * dot(d, view);
    return (1.0 - g * g) / (k * sqrt(k));
}

float streaks(vec3 q) {
    vec3 side = normalize(cross(axis, vec3(0.0, 1.0, 0.001)));
    vec3 up = cross(side, axis);
    vec3 d = q - u.pos;
    vec2 a = vec2(dot(d, side), dot(d, up));
    float r = length(a);
    vec2 c = a / max(r, 1e-4);
    float n = 0.6 * noise(vec3(c * u.rays.x, 0.3), u.seed + 300u) +
              0.4 * noise(vec3(c * u.rays.x * 2.7, 4.0 + r / u.scene * 0.5), u.seed + 301u);
    float hard = mix(0.45, 0.08, u.rays.y);
    float grp = s(0.25, 0.75, noise(vec3(c * max(0.35 * u.rays.x, 1.0), 9.0), u.seed + 302u));
    return mix(1.0, s(0.52 - hard, 0.52 + hard, n) * (0.15 + 2.2 * grp), min(1.6 * u.rays.y, 1.0));
}

float specks(float px, float py, float L) {
    float one = 1.0 / (u.fx * float(u.w));
    vec2 here = vec2((px / float(u.w) - 0.5) / u.fx, (py / float(u.h) - 0.5) / u.fy);
    float total = 0.0;
    for (int k = 0; k <= 16; k++) {
        float z0 = 0.1 * u.scene * pow(1.3, float(k));
        if (z0 > L) break;
        float zm = z0 * sqrt(1.3);
        float per = u.dust.x / (u.scene * u.scene * u.scene) * zm * zm * z0 * 0.3;
        float cell = clampw(sqrt(0.6 / per), 5.0 * one, 1.2);
        float many = per * cell * cell;
        vec2 shift = vec2(unit(hash3(ivec3(k, 1, 0), u.seed)), unit(hash3(ivec3(k, 2, 0), u.seed)));
        vec2 bf = floor(here / cell + shift);
        ivec2 base = ivec2(toi(bf.x), toi(bf.y));
        for (int m = 0; m < 9; m++) {
            ivec2 c = base + ivec2(m % 3 - 1, m / 3 - 1);
            uint hv = hash3(ivec3(c.x, c.y, k), u.seed + 400u);
            vec3 mid = vec3((vec2(c) + 0.5 - shift) * cell * zm, zm) / u.scene;
            float drift = 0.3 + 1.4 * s(0.3, 0.7, 0.65 * noise(2.2 * mid, u.seed + 410u) +
                                                       0.35 * noise(5.3 * mid + 3.1, u.seed + 411u));
            if (unit(hv) > many * drift) continue;
            uint h1 = mixup(hv + 1u);
            uint h2 = mixup(h1 + 2u);
            uint h3 = mixup(h2 + 3u);
            uint h4 = mixup(h3 + 4u);
            float z = z0 * pow(1.3, unit(h3));
            if (z > L) continue;
            vec2 spot = (vec2(c) + vec2(unit(h1), unit(h2)) - shift) * cell;
            float u4 = unit(h4);
            float big = u.dust.y * u.scene / z * (0.45 + 1.5 * u4 * u4 * u4);
            float softb = min(u.dust.z * abs(u.dust.w / z - 1.0), 0.8 * cell);
            float wide = max(sqrt(big * big + softb * softb), 0.75 * one);
            float dist = length(here - spot);
            if (dist > wide + one) continue;
            float sharp = min(big, wide) / wide;
            float edge = max(one, mix(1.0, 0.25, sharp * sharp) * wide);
            float shape = (1.0 - s(wide - edge, wide + 0.5 * one, dist)) * sharp * sharp / mix(0.45, 1.0, sharp);
            vec3 q = vec3(spot * z, z);
            vec3 nr = nearest(q);
            vec3 to = q - nr;
            float outb = beam(normalize(q - u.pos));
            if (outb <= 0.0) continue;
            vec3 jl = (rnd3() - 0.5) * u.size;
            float lit = clear_path(q, nr + jl);
            float gl = unit(mixup(h4 + 5u));
            float glint = 0.35 + 1.6 * gl * gl;
            float ray = (u.on & 8u) != 0u ? mix(0.25, 1.0, streaks(q)) : 1.0;
            total += shape * glint * ray * lit * outb * min(fall(dot(to, to)), 40.0) *
                     towards(normalize(to), -normalize(q), -0.35);
        }
    }
    return total;
}

void main() {
    uint x = gl_GlobalInvocationID.x;
    uint y = gl_GlobalInvocationID.y;
    if (x >= u.w || y >= u.h) return;
    uint i = y * u.w + x;
    if (i >= uint(air.length())) return;

    state = i * 7919u + 104729u;
    float start = rnd();
    state = i * 1973u + u.frame * 9277u + 26699u;
    rnd();

    float far = length(u.pos);
    axis = u.pos / far;
    float half_ = u.spread * 0.5 * far / u.pos.z;
    t0 = max(-half_, -0.9 * far);
    t1 = half_;

    float z = geo_at(i).w;
    if (u.glow == 1u) z = mix(z, back_at(i).w, s(0.8, 0.95, trans_at(i)));
    float uu = (float(x) + 0.5) / float(u.w) - 0.5;
    float vv = (float(y) + 0.5) / float(u.h) - 0.5;
    vec3 P = vec3(uu / u.fx * z, vv / u.fy * z, z);
    float len = length(P);
    vec3 dir = P / len;

    vec4 res = vec4(0.0);
    if ((u.on & 11u) != 0u) {
        float b = dot(u.pos, dir);
        float hh = sqrt(max(dot(u.pos, u.pos) - b * b, 0.0) + u.size * u.size * 0.25 + 0.0004);
        float a0 = -atan(b / hh);
        float a1 = atan((len - b) / hh);
        for (uint sm = 0u; sm < u.samples; sm++) {
            float pick = fract(start + float(u.frame * u.samples + sm) * 0.618034);
            float t = len * pick;
            if (((sm + u.frame) & 1u) == 1u) t = b + hh * tan(mix(a0, a1, pick));
            t = clampw(t, 0.0, len);
            float o = t - b;
            float fair = 2.0 / (1.0 / len + hh / ((a1 - a0) * (hh * hh + o * o)));
            vec3 q = dir * t;
            vec3 nr = nearest(q);
            vec3 to = q - nr;
            float outb = beam(normalize(q - u.pos + vec3(0.0, 0.0, 1e-6)));
            if (outb <= 0.0) continue;
            vec3 jl = (rnd3() - 0.5) * u.size * 1.4;
            float lit = clear_path(q, nr + jl);
            if (lit <= 0.0) continue;
            float e = fair * lit * outb * fall(dot(to, to) + 0.004 * u.scene * u.scene) / u.scene *
                      towards(normalize(to + vec3(0.0, 0.0, 1e-6)), -dir, -0.4);
            float ray = 1.0;
            if ((u.on & 8u) != 0u) {
                ray = streaks(q);
                res.w += e * ray;
                ray = mix(0.35, 1.0, ray);
            }
            if ((u.on & 1u) != 0u) res.x += e * ray * mist_density(q);
            if ((u.on & 2u) != 0u) res.y += e * ray * smoke_density(q);
        }
    }
    if ((u.on & 4u) != 0u) {
        res.z = specks(float(x) + 0.5, float(y) + 0.5, z) * float(u.samples);
    }

    if (u.frame == 0u) {
        air[i] = res;
    } else {
        air[i] += res;
    }
}
