// SPDX-License-Identifier: MIT
pragma solidity ^0.8.24;

import {AccessControl} from "@openzeppelin/contracts/access/AccessControl.sol";
import {ERC20} from "@openzeppelin/contracts/token/ERC20/ERC20.sol";
import {ERC20Burnable} from "@openzeppelin/contracts/token/ERC20/extensions/ERC20Burnable.sol";
import {ERC20Capped} from "@openzeppelin/contracts/token/ERC20/extensions/ERC20Capped.sol";

/// The token for tests: an ERC-20 of 18 decimals with a fixed cap, burning, and minting by
/// holders of MINTER_ROLE. The cap is a constant of the contract, CAP: one billion tokens
/// (10^27 base units), so supply tests can mint up to it and one unit more fails with
/// ERC20ExceededCap.
contract PeltoToken is ERC20Capped, ERC20Burnable, AccessControl {
    bytes32 public constant MINTER_ROLE = keccak256("MINTER_ROLE");
    uint256 private constant CAP = 1_000_000_000 ether;

    constructor(address defaultAdmin, address minter) ERC20("Pelto Token", "PELTO") ERC20Capped(CAP) {
        _grantRole(DEFAULT_ADMIN_ROLE, defaultAdmin);
        _grantRole(MINTER_ROLE, minter);
    }

    function mint(address to, uint256 amount) public onlyRole(MINTER_ROLE) {
        _mint(to, amount);
    }

    function _update(address from, address to, uint256 value) internal override(ERC20, ERC20Capped) {
        super._update(from, to, value);
    }
}
