// The dynamic pass's test bench: a synthetic game with car, shadow, marks and smoke models,
// the model set built from it, and views to run the pass with.
#pragma once

#include <vector>

#include "model_set.hpp"
#include "pass.hpp"
#include "synthetic.hpp"

namespace qv::dynamics::testing {

inline constexpr uint32_t kCar = 1, kShadow = 2, kMarks = 3, kSmoke = 4, kTree = 5;

struct Bench {
    synthetic::Game game;
    scene::ExtractedScene extracted;
    ModelSet set;
    PassOptions options;
    sink::MemorySink log;
    std::vector<uint8_t> fades{255};  // the race view's static fades
    DynCheck check;
    InterpCheck interp;

    // car_slots parts on the car; every other model one slot; every part reflective when asked.
    explicit Bench(uint32_t car_slots = 5, bool reflect = false, int32_t car_radius = 100) {
        auto part = [&](int16_t x) {
            synthetic::PartSpec p{{x, 0, 0}, reflect ? 0x2000u : 0u, "p", {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}}};
            return synthetic::SlotSpec{p, p, p};
        };
        synthetic::ModelSpec car{car_radius, {}};
        for (uint32_t i = 0; i < car_slots; ++i) car.slots.push_back(part(static_cast<int16_t>(i)));
        add("auto", kCar, car);
        add("ashadow", kShadow, {50, {part(0)}});
        add("aztri", kMarks, {50, {part(0)}});
        add("asmoke", kSmoke, {50, {part(0)}});
        add("tree", kTree, {50, {part(0)}});
    }
    void add(const std::string& name, uint32_t number, const synthetic::ModelSpec& spec) {
        game.add_type(name, number);
        game.add_model(number, spec);
        synthetic::add_part_meshes(extracted, number, spec);
    }
    void build(bool race = true) { set = build_model_set(game.view(), extracted, {race, 0}, log); }

    uint32_t instance(uint32_t model, std::array<int32_t, 3> pos, uint32_t parts = 1) {
        synthetic::InstanceSpec s;
        s.model = model;
        s.position = pos;
        s.last = pos;
        s.parts.resize(parts);
        return game.add_instance(s);
    }

    DynamicsView view(bool race = true) const {
        DynamicsView v;
        v.static_fades = race ? &fades : nullptr;
        v.view.projection.scale = {256, 256};
        v.view.projection.center = {320, 240};
        v.view.projection.far = 1e6f;
        v.view.viewport = {0, 0, 640, 480};
        v.view.rotation = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        return v;
    }
    DynamicsFrame run(uint64_t frame, const DynamicsView& v) {
        return dynamic_pass(set, PassGame{game.view(), &game, frame, true, log, &check, &interp}, options, v);
    }
    DynamicsFrame run(uint64_t frame) { return run(frame, view()); }
    // An in-between view at t.
    DynamicsFrame between(uint64_t frame, float t, bool race = true) {
        DynamicsView v = view(race);
        v.frozen = 1;
        v.interpolation = 1;
        v.t = t;
        return run(frame, v);
    }
};

}  // namespace qv::dynamics::testing
